/*
 * Runs a modal three-page wizard that gives a module, named by its MAC, a new IP address. The
 * pages are the MAC entry, the new settings and the result, and only one of them is visible at a
 * time. Execute builds the wizard on the stack and Run seeds the MAC field, runs exec and copies
 * the settings out on success. Next parses the MAC, searches for the module in a TfDataSender
 * window with a retry box, and fills the settings page from what the module reports. Set calls
 * AssignIPToMAC and shows the outcome. Each exchange waits in a local event loop, so the busy_
 * flag makes every button, Escape and reject do nothing until it ends. A fresh sender window is
 * made for each step and closed after it.
 */
#include "uf_SetIPWiz.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_Language.h"
#include "u_Pictures.h"
#include "u_TranslateForm.h"
#include "u_UiHelpers.h"
#include "uf_DataSender.h"
#include "uf_IPSet.h"

namespace {

// Joins the two sentences of a message onto separate lines.
const QString kCrLf = QStringLiteral("\r\n");

QLabel* Text(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    return l;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    // Only the page's own default button takes Enter, whatever has the focus.
    b->setAutoDefault(false);
    b->setMinimumWidth(96);
    return b;
}

QWidget* Page(QWidget* parent, const char* name) {
    auto* p = new QWidget(parent);
    p->setObjectName(QString::fromLatin1(name));
    return p;
}

// The buttons of a page, right-aligned at its foot.
QHBoxLayout* ButtonRow(QPushButton* first, QPushButton* second) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(first);
    row->addWidget(second);
    return row;
}

} // namespace

TfSetIPWiz::TfSetIPWiz(TDataManager* manager, QWidget* owner) : QDialog(owner), Manager(manager) {
    setObjectName(QStringLiteral("fSetIPWiz"));
    setWindowTitle(QStringLiteral("Nastavení IP"));
    setModal(true);

    imgLeft = new QLabel(this);
    imgLeft->setObjectName(QStringLiteral("imgLeft"));
    imgLeft->setPixmap(RalvoLogo());
    imgLeft->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    imgLeft->setFixedWidth(150);
    imgLeft->setContentsMargins(0, 14, 0, 0);
    // A QLabel paints the palette's Window colour as its background only when auto-fill is on.
    imgLeft->setAutoFillBackground(true);
    QPalette left = imgLeft->palette();
    left.setColor(QPalette::Window, QColor(0, 74, 0));
    imgLeft->setPalette(left);

    pages_ = new QWidget(this);

    pnlMAC = Page(pages_, "pnlMAC");
    lblMAC = Text(pnlMAC, "lblMAC",
                  QStringLiteral("Zadejte MAC adresu zařízení, kterému chcete změnit IP adresu:"));
    txtMAC = new QLineEdit(pnlMAC);
    txtMAC->setObjectName(QStringLiteral("txtMAC"));
    txtMAC->setMaxLength(64);
    lblMACHint = Text(pnlMAC, "lblMACHint", QStringLiteral("Adresu pište ve tvaru 00-12-34-56-78-9A"));
    cmdMAC_Cancel = Button(pnlMAC, "cmdMAC_Cancel", QStringLiteral("&Storno"));
    cmdMAC_Next = Button(pnlMAC, "cmdMAC_Next", QStringLiteral("&Další >>"));
    {
        auto* l = new QVBoxLayout(pnlMAC);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(lblMAC);
        l->addSpacing(6);
        l->addWidget(txtMAC);
        l->addWidget(lblMACHint);
        l->addStretch(1);
        l->addLayout(ButtonRow(cmdMAC_Cancel, cmdMAC_Next));
    }

    pnlIP = Page(pages_, "pnlIP");
    lblIP = Text(pnlIP, "lblIP", QStringLiteral("Nové síťové nastavení :"));
    IPSet = new Tfrm_IPSet(pnlIP);
    IPSet->setObjectName(QStringLiteral("IPSet"));
    cmdIP_Back = Button(pnlIP, "cmdIP_Back", QStringLiteral("<< &Zpět"));
    cmdSetIP = Button(pnlIP, "cmdSetIP", QStringLiteral("&Nastavit"));
    {
        auto* l = new QVBoxLayout(pnlIP);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(lblIP);
        l->addSpacing(6);
        l->addWidget(IPSet);
        l->addStretch(1);
        l->addLayout(ButtonRow(cmdIP_Back, cmdSetIP));
    }

    pnlFinish = Page(pages_, "pnlFinish");
    lblFinish = Text(pnlFinish, "lblFinish", QString());
    QFont bold = lblFinish->font();
    bold.setBold(true);
    lblFinish->setFont(bold);
    imgSit = new QLabel(pnlFinish);
    imgSit->setObjectName(QStringLiteral("imgSit"));
    imgSit->setFixedSize(36, 36);
    lblAgain = Text(pnlFinish, "lblAgain", QStringLiteral("Chcete pokračovat v nastavování IP adresy?"));
    cmdFin_Again = Button(pnlFinish, "cmdFin_Again", QStringLiteral("&Znovu"));
    cmdFinish = Button(pnlFinish, "cmdFinish", QStringLiteral("&Konec"));
    {
        auto* result = new QHBoxLayout;
        result->addWidget(imgSit, 0, Qt::AlignTop);
        result->addWidget(lblFinish, 1);
        auto* l = new QVBoxLayout(pnlFinish);
        l->setContentsMargins(0, 0, 0, 0);
        l->addLayout(result);
        l->addSpacing(12);
        l->addWidget(lblAgain);
        l->addStretch(1);
        l->addLayout(ButtonRow(cmdFin_Again, cmdFinish));
    }

    // All three pages sit in one layout; ShowPage hides the other two, so only the visible page
    // takes up the space.
    auto* stack = new QVBoxLayout(pages_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(pnlMAC);
    stack->addWidget(pnlIP);
    stack->addWidget(pnlFinish);

    auto* main = new QHBoxLayout(this);
    main->setContentsMargins(0, 0, 12, 12);
    main->setSpacing(14);
    main->addWidget(imgLeft);
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 14, 0, 0);
    right->addWidget(pages_, 1);
    main->addLayout(right, 1);
    setMinimumSize(580, 260);

    connect(cmdMAC_Next, &QPushButton::clicked, this, &TfSetIPWiz::cmdMAC_NextClick);
    connect(cmdMAC_Cancel, &QPushButton::clicked, this, &TfSetIPWiz::cmdMAC_CancelClick);
    connect(cmdSetIP, &QPushButton::clicked, this, &TfSetIPWiz::cmdSetIPClick);
    connect(cmdIP_Back, &QPushButton::clicked, this, &TfSetIPWiz::cmdIP_BackClick);
    connect(cmdFin_Again, &QPushButton::clicked, this, &TfSetIPWiz::cmdFin_AgainClick);
    connect(cmdFinish, &QPushButton::clicked, this, &TfSetIPWiz::cmdFinishClick);

    ShowPage(pnlMAC);
    // Called last, once every control of the form exists.
    TranslateForm(this);
}

TfSetIPWiz::~TfSetIPWiz() {
    // Closes a sender window that is still open when the wizard goes away.
    CloseSender();
}

int TfSetIPWiz::Execute(TDataManager* manager, TMACBytes& mac, bool showAgain, uint32_t& gateway,
                        uint32_t& mask, uint32_t& ip, QWidget* owner) {
    TfSetIPWiz wizard(manager, owner);
    return wizard.Run(mac, showAgain, gateway, mask, ip);
}

int TfSetIPWiz::Run(TMACBytes& mac, bool showAgain, uint32_t& gateway, uint32_t& mask, uint32_t& ip) {
    ShowPage(pnlMAC);
    Result = wrStart;
    ShowAgain = showAgain;
    // An all-zero MAC counts as none given, and the field is then left empty for typing.
    const bool none = std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; });
    txtMAC->setText(none ? QString() : TARPManager::MACBytesToText(mac.data(), 6));
    exec();
    // Nothing is written back on cancel, on failure or on closing the dialog. In ReturnOnly mode
    // the settings are handed back without anything being sent. MACBytes holds the bytes parsed
    // when Next was pressed.
    if (Result == wrAssigned || (Result == wrAccepted && ReturnOnly)) {
        mac = MACBytes;
        ip = IPSet->GetIP();
        // The mask is 0 when automatic or empty, so the module falls back to its standard mask.
        mask = IPSet->GetMask();
        gateway = IPSet->GetGateway();
    }
    return Result;
}

void TfSetIPWiz::ShowPage(QWidget* page) {
    for (QWidget* p : {pnlMAC, pnlIP, pnlFinish})
        p->setVisible(p == page);
    // The two arrays are read in parallel: button i is the default only while panel i shows. The
    // finish page has no default button.
    QPushButton* defaults[] = {cmdMAC_Next, cmdSetIP, nullptr};
    QWidget* panels[] = {pnlMAC, pnlIP, pnlFinish};
    for (int i = 0; i < 3; ++i)
        if (defaults[i]) defaults[i]->setDefault(panels[i] == page);
}

TfDataSender* TfSetIPWiz::CreateSender() {
    return new TfDataSender(this, 0, Manager);
}

TfDataSender* TfSetIPWiz::ShowSender() {
    // Made on first use after each CloseSender, so every step gets a window of its own.
    if (!Sender) Sender = CreateSender();
    if (!Sender->isVisible()) Sender->show();
    return Sender;
}

void TfSetIPWiz::CloseSender() {
    // A closed sender frees itself later; the next step makes a new one rather
    // than reuse a window on its way out.
    if (TfDataSender* s = Sender) {
        Sender = nullptr;
        s->close();
    }
}

void TfSetIPWiz::SetResultImage(int index) {
    resultImage_ = index;
    // The indexes are NoticeImage's: 5 success, 4 failure, 1 warning.
    imgSit->setPixmap(NoticeImage(index, this));
}

void TfSetIPWiz::FinishWith(int result) {
    // Result is set before accept because Run reads it once exec returns.
    Result = result;
    accept();
}

void TfSetIPWiz::cmdMAC_NextClick() {
    // The exchange waits in a local event loop, so clicks and key presses still arrive while it
    // runs.
    if (busy_) return;
    busy_ = true;
    pages_->setEnabled(false);
    // Runs on every way out (a bad MAC, a search that ends, or an exception), so the pages are
    // never left disabled and busy_ never stays set.
    TFinally done([this] {
        CloseSender();
        pages_->setEnabled(true);
        busy_ = false;
    });
    try {
        // Fills MACBytes; a false return means a text of the wrong form, and the MAC page stays.
        if (!TARPManager::TextToMACBytes(txtMAC->text(), MACBytes.data(), 6)) {
            MsgBox(
                GetConst(QStringLiteral("Totoneníplatná"), QStringLiteral("Toto není platná MAC adresa.")) +
                    kCrLf +
                    GetConst(QStringLiteral("Zkontrolujtepro"), QStringLiteral("Zkontrolujte prosím.")),
                mbOk | mbIconWarning, GetConst(QStringLiteral("Upozornění"), QStringLiteral("Upozornění")),
                this);
            return;
        }
        SearchStep();
    } catch (const ERalvoError& e) {
        // A MAC text that is no hexadecimal, or a socket that failed: the MAC page stays.
        MsgBoxError(e.Message(), QString(), this);
    }
}

void TfSetIPWiz::SearchStep() {
    QString foundIP;
    bool found = false;
    QMessageBox::StandardButton answer = QMessageBox::Retry;
    // Each pass searches with a new window. If nothing is found, the user chooses: Retry searches
    // again, Ignore goes on to the settings page with empty values, and Abort stays. A find sets
    // Yes, which ends the loop.
    while (answer == QMessageBox::Retry) {
        TfDataSender* sender = ShowSender();
        found = sender->SearchByMAC(txtMAC->text(), QString(), foundIP);
        // Read before CloseSender, after which this window is no longer used.
        const bool cancelled = sender->Cancelled();
        CloseSender();
        // The search window closed by the user: the MAC page stays, nothing is asked.
        if (cancelled) return;
        if (found) {
            answer = QMessageBox::Yes;
        } else {
            answer = MsgBox(
                GetConst(QStringLiteral("Zařízenínebylo0"), QStringLiteral("Zařízení nebylo nalezeno!")) +
                    kCrLf +
                    GetConst(QStringLiteral("Zkontrolujtezd"),
                             QStringLiteral("Zkontrolujte, zda je správně zadána MAC adresa a zařízení je "
                                            "správně zapojeno.")) +
                    GetConst(QStringLiteral("Potépokusopaku"), QStringLiteral("Poté pokus opakujte.")),
                mbAbortRetryIgnore | mbIconWarning,
                GetConst(QStringLiteral("Varování"), QStringLiteral("Varování")), this);
        }
    }
    // Abort, or the box closed without an answer: the MAC page stays.
    if (answer != QMessageBox::Yes && answer != QMessageBox::Ignore) return;

    ShowPage(pnlIP);
    IPSet->txtIP->setFocus();
    QString ip;
    QString mask = QStringLiteral("0.0.0.0");
    QString gateway = QStringLiteral("0.0.0.0");
    if (found) {
        // The fields are seeded so that a failed read leaves them as they were. They are copied to
        // the page values only when ReadIPSettings succeeds, so a partial read never reaches the
        // page.
        QString readIP = foundIP;
        uint32_t maskAddress = 0;
        QString readGateway = gateway;
        try {
            if (ShowSender()->ReadIPSettings(readIP, readGateway, maskAddress)) {
                mask = TARPManager::IPToText(maskAddress);
                ip = readIP;
                gateway = readGateway;
            }
        } catch (const ERalvoError&) {
            // A module found at an address this host cannot send to (the very case
            // the wizard is for) cannot be read: the page starts from the defaults.
        }
        CloseSender();
    }
    // Values are set after the page is shown, with automatic mask chosen from the mask that was
    // read.
    IPSet->SetValues(ip, mask, gateway);
}

void TfSetIPWiz::cmdMAC_CancelClick() {
    if (busy_) return;
    FinishWith(wrCancelled);
}

void TfSetIPWiz::cmdSetIPClick() {
    if (busy_) return;
    if (!IPSet->IsValid()) {
        // Nothing is sent with values that are no addresses; the page stays for correcting them.
        MsgBox(GetConst(QStringLiteral("Hodnotynejsouz"),
                        QStringLiteral("Hodnoty nejsou zadány zprávně. Zkontrolujte je prosím")),
               mbOk | mbIconWarning, GetConst(QStringLiteral("Upozornění0"), QStringLiteral("Upozornění")),
               this);
        return;
    }
    // In ReturnOnly mode the wizard only collects settings for the caller; nothing is sent.
    if (ReturnOnly) {
        FinishWith(wrAccepted);
        return;
    }
    busy_ = true;
    pages_->setEnabled(false);
    TFinally done([this] {
        CloseSender();
        pages_->setEnabled(true);
        busy_ = false;
    });
    bool ok = false;
    bool answered = false;
    try {
        TfDataSender* sender = ShowSender();
        // Each value goes through its number and back to text. An empty gateway becomes 0 this
        // way, and the module is always sent address text built by IPToText.
        const QString gateway = TARPManager::IPToText(IPSet->GetGateway());
        const uint32_t mask = IPSet->GetMask(); // 0: the module's standard mask
        const QString ip = TARPManager::IPToText(IPSet->GetIP());
        const QString mac = TARPManager::MACBytesToText(MACBytes.data(), 6);
        ok = sender->AssignIPToMAC(mac, ip, mask, gateway);
        // Read at once so that the result page can tell "module answered but refused" from "module
        // not found".
        answered = sender->Answered;
        // The exchange window closed by the user before the module took the address:
        // the IP page stays for another try.
        if (!ok && sender->Cancelled()) return;
        // Without its entry the module cannot be reached: the user learns why (a
        // missing permission says what gives it).
        if (!ok && !sender->ARPError.isEmpty())
            MsgBoxError(GetConst(QStringLiteral("DočasnýzáznamARP"),
                                 QStringLiteral("Dočasný záznam ARP pro zařízení nelze vytvořit:")) +
                            QStringLiteral("\r\n") + sender->ARPError,
                        QString(), this);
    } catch (const ERalvoError& e) {
        // A socket that failed: the assignment counts as failed.
        if (Sender) answered = Sender->Answered;
        MsgBoxError(e.Message(), QString(), this);
    }
    // Set before ShowResult, which reads it to decide whether to offer another try.
    Result = ok ? wrAssigned : wrFailed;
    ShowResult(ok, answered);
}

void TfSetIPWiz::ShowResult(bool ok, bool answered) {
    if (ok) {
        lblFinish->setText(
            GetConst(QStringLiteral("IPadresabylan"), QStringLiteral("IP adresa byla nastavena na ")) +
            IPSet->GetIPText() + QStringLiteral("."));
        SetResultImage(5);
    } else if (answered) {
        lblFinish->setText(
            GetConst(QStringLiteral("IPnebylanastav"), QStringLiteral("IP nebyla nastavena!")));
        SetResultImage(4);
    } else {
        lblFinish->setText(
            GetConst(QStringLiteral("Zařízenínebylo"), QStringLiteral("Zařízení nebylo nalezeno!")));
        SetResultImage(1);
    }
    // Another try is offered when the caller asked for it or the assignment failed. After a
    // success without showAgain, only Finish remains.
    const bool again = ShowAgain || Result == wrFailed;
    lblAgain->setVisible(again);
    cmdFin_Again->setVisible(again);
    ShowPage(pnlFinish);
    cmdFinish->setFocus();
}

void TfSetIPWiz::cmdIP_BackClick() {
    if (busy_) return;
    ShowPage(pnlMAC);
    txtMAC->setFocus();
}

void TfSetIPWiz::cmdFin_AgainClick() {
    if (busy_) return;
    // Back to wrStart, so leaving the wizard through reject afterwards does not report the earlier
    // outcome.
    Result = wrStart;
    ShowPage(pnlMAC);
    txtMAC->setFocus();
}

void TfSetIPWiz::cmdFinishClick() {
    if (busy_) return;
    // Result is left as the last assignment set it, so Run reports wrAssigned or wrFailed.
    accept();
}

void TfSetIPWiz::keyPressEvent(QKeyEvent* event) {
    // Escape presses the visible page's cancel or back button instead of QDialog's default reject.
    // The key is taken even while busy, so it never reaches the default handling during an
    // exchange.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        QPushButton* cancel = pnlMAC->isVisible()  ? cmdMAC_Cancel
                              : pnlIP->isVisible() ? cmdIP_Back
                                                   : cmdFinish;
        if (!busy_) cancel->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfSetIPWiz::reject() {
    // Closing the dialog from its title bar does nothing during an exchange. Otherwise it leaves
    // Result as it stands, which is wrStart unless an assignment has already run.
    if (busy_) return;
    QDialog::reject();
}
