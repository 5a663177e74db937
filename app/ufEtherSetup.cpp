/*
 * A window for viewing and changing a module's Ethernet settings. Its form shows the setup records
 * held by a TDataManager, and it reads and writes those records through TfDataSender exchange
 * windows. Execute makes the one instance, recorded in g_current, and runs it modal or
 * free-standing. FillForm copies records into the widgets and TakeForm copies them back,
 * validating as it goes. ReadWith finds the module by IP or by MAC and reads its records. Save
 * writes the records, waits for the module to come back and reads it again. The busy_ flag keeps
 * reads, saves and name look-ups from overlapping, and closeEvent delays a close until the running
 * one ends.
 */
#include "ufEtherSetup.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "u_DataManager.h"
#include "u_DeskMain.h"
#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_Language.h"
#include "u_OffThread.h"
#include "u_RPanelList.h"
#include "u_SockClientCoreInterface.h"
#include "u_TranslateForm.h"
#include "u_UiHelpers.h"
#include "ufGlobalSet.h"
#include "ufRalvo.h"
#include "uf_DataSender.h"
#include "uf_IPSet.h"
#include "ufrmRPanelBase.h"
#include "ufrmTlac.h"
#include "ufrm_LMenuH.h"

namespace {

// Set by the constructor. Cleared by the destructor and by a free-standing window's closeEvent.
// Execute uses it to refuse a second dialog and bring the open one to the front.
TfEtherSetup* g_current = nullptr; // user-interface thread only

// The style sheet in BuildForm spells out these colours again as rgb() literals, so changing a
// constant here does not recolour labels or check boxes.
const QColor kBack(0, 74, 0);
const QColor kBar(25, 103, 21);
const QColor kText(193, 223, 193);

// Joins the two lines of one message box or notice text.
const QString kCrLf = QStringLiteral("\r\n");
// The caption of the single button on every notice shown over an exchange window.
const QString kOK = QStringLiteral("OK");

// Without a device window the check list offers this many inputs.
constexpr int kInputsWithoutDevice = 100;

// An ERalvoError carries its own message text. Any other exception's what() is decoded as local
// 8-bit text.
QString MessageOf(const std::exception& e) {
    if (const auto* r = dynamic_cast<const ERalvoError*>(&e)) return r->Message();
    return QString::fromLocal8Bit(e.what());
}

// The object name "heading" picks the style-sheet rule that gives the bar colour and bold text.
QLabel* Heading(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("heading"));
    l->setContentsMargins(6, 2, 6, 2);
    return l;
}

// A MAC text as a number; 0 for a text that is no MAC.
uint64_t MACNumber(const QString& text) {
    // Blank text gives 0 before any parsing. Throughout the dialog, macValue_ == 0 means "no MAC
    // known".
    if (text.trimmed().isEmpty()) return 0;
    try {
        uint8_t bytes[6] = {};
        // The byte check runs first, so text that does not parse as six MAC bytes gives 0 rather
        // than whatever MACToInt64 would make of it.
        if (!TARPManager::TextToMACBytes(text, bytes, 6)) return 0;
        return TARPManager::MACToInt64(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// Marks the dialog busy for the length of a read or a save.
class TBusy {
public:
    // The flag is set for the object's lifetime and cleared on every exit, including exceptions
    // and early returns. Each caller tests busy_ before making one, so only one is alive at a
    // time.
    explicit TBusy(bool& flag) : flag_(flag) { flag_ = true; }
    ~TBusy() { flag_ = false; }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

private:
    bool& flag_;
};

// Clearing the pointer makes a second call a no-op. Save relies on this, because it closes the
// same sender on several paths and then again at its end.
void CloseSender(QPointer<TfDataSender>& sender) {
    if (sender) sender->close();
    sender.clear();
}

// The user closed the exchange window during its exchange.
bool Cancelled(const QPointer<TfDataSender>& sender) {
    // A sender whose window has already been destroyed (null pointer) counts as cancelled too.
    return !sender || sender->Cancelled();
}

// Records only count as loaded when the module gave every setup record.
bool AllSetupRecordsLoaded(const TDataManager& manager) {
    // Non-setup packets are skipped. A single unloaded setup record gives false, and so does a
    // manager with no setup records at all. Example: three setup packets with two loaded gives
    // false.
    int setup = 0;
    for (int i = 0; i < manager.PacketCount(); ++i) {
        const TDataPacket* p = manager.Packet(i);
        if (p->Kind() != pkSetup) continue;
        if (!p->Loaded()) return false;
        ++setup;
    }
    return setup > 0;
}

// True as soon as one setup record holds data read from the module. Save needs this before it will
// write anything.
bool AnySetupRecordLoaded(const TDataManager& manager) {
    for (int i = 0; i < manager.PacketCount(); ++i)
        if (manager.Packet(i)->Kind() == pkSetup && manager.Packet(i)->Loaded()) return true;
    return false;
}

} // namespace

// ---- creation

TfEtherSetup* TfEtherSetup::Current() {
    return g_current;
}

// Returns false when the lock check fails, when there is no manager, or when a dialog is already
// open. Returns true once a free-standing window is shown, or once a modal one has closed.
bool TfEtherSetup::Execute(std::shared_ptr<TDataManager> manager, TfRalvoB* deviceWindow, QWidget* owner,
                           bool modal) {
    if (!CheckLock(laEthernetSettings, owner)) return false;
    if (!manager) return false;
    if (g_current) {
        // One Ethernet setup at a time: the open one comes to the front.
        g_current->raise();
        g_current->activateWindow();
        return false;
    }
    QPointer<TfRalvoB> device(deviceWindow);
    QPointer<TfEtherSetup> w =
        new TfEtherSetup(std::move(manager), deviceWindow, modal ? owner : nullptr, modal);
    // The module's known address and MAC come from the manager. A MAC that does not parse becomes
    // 0.
    w->macValue_ = MACNumber(w->manager_->DeviceMAC());
    const uint32_t ip = TARPManager::TextToIP(w->manager_->DeviceIP());
    // An all-ones conversion result is stored as 0. ip_ == 0 means "no address known" in every
    // method below.
    w->ip_ = ip == 0xFFFFFFFFu ? 0 : ip;
    // Records the module never gave (a read that failed or never ran) are not shown as its settings.
    w->loaded_ = AllSetupRecordsLoaded(*w->manager_);
    // A form that cannot be filled destroys the window at once. Its destructor clears g_current,
    // so a later Execute can open a new one.
    if (!w->FillForm()) {
        delete w.data();
        return false;
    }
    if (!w->loaded_) {
        w->UpdatePageState(false);
        // Posted with a zero delay, so the offer runs from the event loop after the window is
        // shown (for a modal window, inside loop.exec below).
        QTimer::singleShot(0, w.data(), &TfEtherSetup::OfferReading);
    }
    if (modal) {
        // The device window is suspended while the modal dialog runs. The local loop ends on
        // Closed or on destruction. Modal windows are not deleted on close (see the constructor),
        // so w stays valid here.
        if (device) device->Suspend();
        w->setWindowModality(Qt::ApplicationModal);
        QEventLoop loop;
        connect(w.data(), &TfEtherSetup::Closed, &loop, &QEventLoop::quit);
        connect(w.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        w->show();
        loop.exec();
    } else {
        w->show();
        w->raise();
        w->activateWindow();
    }
    // For a free-standing window this runs right after show, so loaded_ is still the value found
    // at opening. For a modal one it is the value at close. Settings that are not loaded leave the
    // device window marked as having lost its module.
    if (device) {
        if (!w || w->loaded_)
            device->Resume();
        else
            device->SetModuleLost(true);
    }
    // Modal windows are deleted here. Free-standing ones delete themselves on close.
    if (modal && w) delete w.data();
    return true;
}

TfEtherSetup::TfEtherSetup(std::shared_ptr<TDataManager> manager, TfRalvoB* deviceWindow, QWidget* owner,
                           bool modal)
    : QWidget(owner, Qt::Window), manager_(std::move(manager)), deviceWindow_(deviceWindow), modal_(modal) {
    // g_current is set before the form is built, so Current() already returns this window while
    // the widgets are being made.
    g_current = this;
    // Only free-standing windows delete themselves when closed. Execute owns and deletes a modal
    // one after its loop ends.
    setAttribute(Qt::WA_DeleteOnClose, !modal_);
    BuildForm();
    // The edits must exist first. TranslateForm runs after building so every caption is present,
    // and the first page is the empty one with no menu selected.
    LimitTextEdits();
    TranslateForm(this);
    SetAdapterLabel();
    ShowPage(pnlNone);
}

void TfEtherSetup::LimitTextEdits() {
    if (!manager_) return;
    // Both password edits take their limit from the same record, so the new password and its
    // confirmation always allow the same length.
    const std::pair<QLineEdit*, const char*> edits[] = {
        {txtName, "device_name"},     {txtPwd, "telnet_password"}, {txtPwd2, "telnet_password"},
        {txtFromEmail, "email_from"}, {txtToEmail, "email_to"},    {txtSmtpUser, "smtp_user"},
        {txtSmtpPwd, "smtp_password"}};
    for (const auto& [edit, path] : edits) {
        const TDataItem* item = manager_->FindItem(QString::fromLatin1(path));
        // One byte a character in the module's code page.
        if (item && item->Kind() == ikString) edit->setMaxLength(item->ByteSize());
    }
}

TfEtherSetup::~TfEtherSetup() {
    // Cleared only when this window is the recorded one. closeEvent may already have cleared it
    // for a free-standing window.
    if (g_current == this) g_current = nullptr;
}

void TfEtherSetup::BuildForm() {
    RegisterFontSubstitutes();
    setObjectName(QStringLiteral("fEtherSetup"));
    setWindowTitle(QStringLiteral("Nastavení ethernetových parametrů"));
    resize(700, 520);
    setMinimumSize(640, 480);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBack);
    pal.setColor(QPalette::WindowText, kText);
    setPalette(pal);
    // The disabled rule greys out the check boxes and labels that UpdateTCPEnabling and
    // SetMenusEnabled switch off.
    setStyleSheet(QStringLiteral(
        "QLabel { color: rgb(193,223,193); }"
        "QLabel#heading { background: rgb(25,103,21); color: rgb(209,223,209); font-weight: bold; }"
        "QLabel#lblInfo, QLabel#lblIntfInfo { color: rgb(209,223,209); }"
        "QCheckBox { color: rgb(193,223,193); }"
        "QCheckBox:disabled, QLabel:disabled { color: rgb(110,150,110); }"
        "QListWidget { background: white; color: black; }"));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Top: the name, the dialog's title, the adapter choice and the exit.
    auto* top = new QWidget(this);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(10, 6, 10, 6);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    auto* name = new QLabel(QStringLiteral("R  a  l  v  o"), top);
    name->setObjectName(QStringLiteral("lblTitle"));
    QFont nf(QStringLiteral("Trebuchet MS"));
    nf.setPointSize(18);
    name->setFont(nf);
    auto* subtitle = new QLabel(QStringLiteral("Nastavení ethernetových parametrů"), top);
    subtitle->setObjectName(QStringLiteral("lblSubtitle"));
    titles->addWidget(name);
    titles->addWidget(subtitle);
    topRow->addLayout(titles);
    topRow->addStretch(1);
    lblCurrentAdapter = new QLabel(QStringLiteral("Síťový adaptér >"), top);
    lblCurrentAdapter->setObjectName(QStringLiteral("lblCurrentAdapter"));
    topRow->addWidget(lblCurrentAdapter, 0, Qt::AlignVCenter);
    cmdSelAdapter = new TfrmTlac(top);
    cmdSelAdapter->setObjectName(QStringLiteral("cmdSelAdapter"));
    cmdSelAdapter->SetCaption(QStringLiteral("V"));
    cmdSelAdapter->SetHint(QStringLiteral("Zvolte síťový adaptér"));
    cmdSelAdapter->setFixedSize(34, 34);
    topRow->addWidget(cmdSelAdapter, 0, Qt::AlignVCenter);
    cmdCrossRoad = new TfrmTlac(top);
    cmdCrossRoad->setObjectName(QStringLiteral("cmdCrossRoad"));
    cmdCrossRoad->SetCaption(QStringLiteral("≡"));
    cmdCrossRoad->SetHint(QStringLiteral("Připojit / ukončit"));
    cmdCrossRoad->setFixedSize(34, 34);
    // Hidden here. showEvent shows it, in place of the exit button, only when the dialog has no
    // device window.
    cmdCrossRoad->hide();
    topRow->addWidget(cmdCrossRoad, 0, Qt::AlignVCenter);
    tlExit = new TfrmTlac(top);
    tlExit->setObjectName(QStringLiteral("tlExit"));
    tlExit->SetCaption(QStringLiteral("X"));
    tlExit->setFixedSize(34, 34);
    topRow->addWidget(tlExit, 0, Qt::AlignVCenter);
    root->addWidget(top);

    // The module's address and MAC.
    auto* info = new QWidget(this);
    info->setAutoFillBackground(true);
    QPalette ip = info->palette();
    ip.setColor(QPalette::Window, kBar);
    info->setPalette(ip);
    auto* infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(10, 3, 10, 3);
    lblInfo = new QLabel(info);
    lblInfo->setObjectName(QStringLiteral("lblInfo"));
    lblInfo->setToolTip(QStringLiteral("Síťové nastavení"));
    // The filter gives lblInfo its double-click (see eventFilter).
    lblInfo->installEventFilter(this);
    lblIntfInfo = new QLabel(info);
    lblIntfInfo->setObjectName(QStringLiteral("lblIntfInfo"));
    lblIntfInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    infoRow->addWidget(lblInfo, 1);
    infoRow->addWidget(lblIntfInfo, 1);
    root->addWidget(info);

    // Left: the page menu and the two commands; right: the pages.
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 10, 10);
    body->setSpacing(10);
    auto* left = new QWidget(this);
    left->setFixedWidth(180);
    auto* menuCol = new QVBoxLayout(left);
    menuCol->setContentsMargins(0, 10, 0, 0);
    menuCol->setSpacing(2);
    // Every menu entry gets the same height, and its object name is set before the caption, ready
    // for TranslateForm.
    auto makeMenu = [left](const char* objectName, const QString& caption) {
        auto* m = new TfrmLMenuH(left);
        m->setObjectName(QString::fromLatin1(objectName));
        m->SetCaption(caption);
        m->setFixedHeight(34);
        return m;
    };
    lmMode = makeMenu("lmMode", QStringLiteral(" Obecné"));
    lmTCP = makeMenu("lmTCP", QStringLiteral(" TCP/UDP"));
    lmNet = makeMenu("lmNet", QStringLiteral(" Síťové nastavení"));
    lmWeb = makeMenu("lmWeb", QStringLiteral(" Web/Email"));
    for (TfrmLMenuH* m : {lmMode, lmTCP, lmNet, lmWeb})
        menuCol->addWidget(m);
    menuCol->addStretch(1);
    tlSave = new TfrmTlac(left);
    tlSave->setObjectName(QStringLiteral("tlSave"));
    tlSave->SetCaption(QStringLiteral("Uložit nastavení"));
    tlSave->setFixedHeight(36);
    tlLoad = new TfrmTlac(left);
    tlLoad->setObjectName(QStringLiteral("tlLoad"));
    tlLoad->SetCaption(QStringLiteral("Načíst ze zařízení"));
    tlLoad->setFixedHeight(36);
    auto* commands = new QVBoxLayout;
    commands->setContentsMargins(10, 0, 10, 0);
    commands->addWidget(tlSave);
    commands->addWidget(tlLoad);
    menuCol->addLayout(commands);
    body->addWidget(left);

    pcPages = new QStackedWidget(this);
    pcPages->setObjectName(QStringLiteral("pcPages"));
    pnlMode = BuildModePage();
    pnlTCP = BuildTCPPage();
    pnlNetSet = BuildNetPage();
    pnlEmail = BuildEmailPage();

    pnlNone = new QWidget(pcPages);
    pnlNone->setObjectName(QStringLiteral("pnlNone"));
    auto* noneLay = new QVBoxLayout(pnlNone);
    auto* none = new QLabel(QStringLiteral("Vyberte položku v menu vlevo ..."), pnlNone);
    none->setObjectName(QStringLiteral("lblNone"));
    none->setAlignment(Qt::AlignCenter);
    noneLay->addWidget(none);

    // The page shown while settings are not loaded. Its reload button is wired to tlLoadClick, the
    // same as tlLoad.
    pnlError = new QWidget(pcPages);
    pnlError->setObjectName(QStringLiteral("pnlError"));
    auto* errLay = new QVBoxLayout(pnlError);
    errLay->addStretch(1);
    auto* err = new QLabel(QStringLiteral("Načtení parametrů se nezdařilo !"), pnlError);
    err->setObjectName(QStringLiteral("lblError"));
    err->setAlignment(Qt::AlignCenter);
    QFont ef = err->font();
    ef.setBold(true);
    err->setFont(ef);
    errLay->addWidget(err);
    cmdReload = new QPushButton(QStringLiteral("Načíst znovu"), pnlError);
    cmdReload->setObjectName(QStringLiteral("cmdReload"));
    errLay->addWidget(cmdReload, 0, Qt::AlignHCenter);
    errLay->addStretch(1);

    // The order in the stack does not matter. Pages are always chosen by widget (ShowPage), never
    // by index.
    for (QWidget* page : {pnlMode, pnlTCP, pnlNetSet, pnlEmail, pnlNone, pnlError})
        pcPages->addWidget(page);
    auto* pageBox = new QVBoxLayout;
    pageBox->setContentsMargins(0, 10, 0, 0);
    pageBox->addWidget(pcPages);
    body->addLayout(pageBox, 1);
    root->addLayout(body, 1);

    // Menus.
    pmCrossRoad = new QMenu(this);
    pmCrossRoad->setObjectName(QStringLiteral("pmCrossRoad"));
    mConnectOther = pmCrossRoad->addAction(QStringLiteral("Připojit jiné Ralvo (toto zavřít)"), this,
                                           &TfEtherSetup::ConnectOtherClick);
    mConnectAnother = pmCrossRoad->addAction(QStringLiteral("Připojit další Ralvo (toto nechat)"), this,
                                             &TfEtherSetup::ConnectAnotherClick);
    pmCrossRoad->addSeparator();
    mQuit = pmCrossRoad->addAction(QStringLiteral("Konec"), this, &TfEtherSetup::QuitClick);
    pmSelAdapt = new QMenu(this);
    pmSelAdapt->setObjectName(QStringLiteral("pmSelAdapt"));
    // Data 0 stands for the default adapter. RebuildAdapterMenu keeps this first action and
    // replaces only the ones after it.
    QAction* first = pmSelAdapt->addAction(QStringLiteral("<Výchozí adaptér>"));
    first->setData(0u);
    first->setCheckable(true);
    // Just before showing, the action whose data equals the adapter in use is ticked. With no
    // adapter chosen (0) that is the default entry.
    connect(pmSelAdapt, &QMenu::aboutToShow, this, [this] {
        for (QAction* a : pmSelAdapt->actions())
            a->setChecked(a->data().toUInt() == EthLocalAdapterIP());
    });
    // The address stored in the action's data becomes the chosen local adapter.
    connect(pmSelAdapt, &QMenu::triggered, this, [this](QAction* a) { ChooseAdapter(a->data().toUInt()); });

    // Handlers.
    const std::pair<TfrmLMenuH*, QWidget*> entries[] = {
        {lmMode, pnlMode}, {lmTCP, pnlTCP}, {lmNet, pnlNetSet}, {lmWeb, pnlEmail}};
    for (const auto& [menu, page] : entries) {
        connect(menu, &TfrmLMenuH::OnClick, this, [this, menu = menu, page = page] {
            // A click on a disabled entry undoes its own selection and leaves the current page in
            // place.
            if (menu->Disabled()) {
                menu->Select(false);
                return;
            }
            ShowPage(page);
        });
    }
    connect(tlSave, &TfrmTlac::Click, this, &TfEtherSetup::tlSaveClick);
    connect(tlLoad, &TfrmTlac::Click, this, &TfEtherSetup::tlLoadClick);
    connect(cmdReload, &QPushButton::clicked, this, &TfEtherSetup::tlLoadClick);
    // Goes through closeEvent, so a close during a read or a save is delayed.
    connect(tlExit, &TfrmTlac::Click, this, &QWidget::close);
    connect(cmdCrossRoad, &TfrmTlac::Click, this,
            [this] { pmCrossRoad->popup(cmdCrossRoad->mapToGlobal(QPoint(0, cmdCrossRoad->height()))); });
    connect(cmdSelAdapter, &TfrmTlac::Click, this, &TfEtherSetup::cmdSelAdapterClick);
}

QWidget* TfEtherSetup::BuildModePage() {
    auto* page = new QWidget(pcPages);
    page->setObjectName(QStringLiteral("pnlMode"));
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(Heading(QStringLiteral("Identifikace"), page));
    auto* ident = new QFormLayout;
    ident->setContentsMargins(10, 6, 10, 10);
    txtName = new QLineEdit(QStringLiteral("Ralvo"), page);
    txtName->setObjectName(QStringLiteral("txtName"));
    ident->addRow(QStringLiteral("Jméno zařízení"), txtName);
    lay->addLayout(ident);

    lay->addWidget(Heading(QStringLiteral("Režim Ralva"), page));
    auto* mode = new QFormLayout;
    mode->setContentsMargins(10, 6, 10, 10);
    cbMode = new QComboBox(page);
    cbMode->setObjectName(QStringLiteral("cbMode"));
    // Each item's data is the "mode" record value 0–3. The values 0–2 match the cbTCPType indexes,
    // and cbModeChange relies on this.
    const char* modes[] = {"TCP Server", "TCP Client", "UDP", "WEB"};
    for (int i = 0; i < 4; ++i)
        cbMode->addItem(QString::fromLatin1(modes[i]), i);
    mode->addRow(QString(), cbMode);
    chPWD = new QCheckBox(QStringLiteral("Změnit heslo"), page);
    chPWD->setObjectName(QStringLiteral("chPWD"));
    mode->addRow(QString(), chPWD);
    txtPwd = new QLineEdit(page);
    txtPwd->setObjectName(QStringLiteral("txtPwd"));
    txtPwd->setEchoMode(QLineEdit::Password);
    // The password edits stay off until chPWD is ticked. chPWDClick switches them on and fills
    // them.
    txtPwd->setEnabled(false);
    mode->addRow(QStringLiteral("Nové heslo"), txtPwd);
    txtPwd2 = new QLineEdit(page);
    txtPwd2->setObjectName(QStringLiteral("txtPwd2"));
    txtPwd2->setEchoMode(QLineEdit::Password);
    txtPwd2->setEnabled(false);
    mode->addRow(QStringLiteral("Potvrzení hesla"), txtPwd2);
    lay->addLayout(mode);
    lay->addStretch(1);

    // activated fires only on user choices. The setCurrentIndex calls in FillForm do not reach the
    // handler, so FillForm calls cbModeChange itself.
    connect(cbMode, &QComboBox::activated, this, &TfEtherSetup::cbModeChange);
    connect(chPWD, &QCheckBox::clicked, this, &TfEtherSetup::chPWDClick);
    return page;
}

QWidget* TfEtherSetup::BuildTCPPage() {
    auto* page = new QWidget(pcPages);
    page->setObjectName(QStringLiteral("pnlTCP"));
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(Heading(QStringLiteral("Pasivní spojení / UDP"), page));
    auto* passive = new QFormLayout;
    passive->setContentsMargins(10, 6, 10, 10);
    seSourcePort = new QSpinBox(page);
    seSourcePort->setObjectName(QStringLiteral("seSourcePort"));
    // A spin box clamps values into its range. A record value of 0 shows as 1 here, and TakeForm
    // writes back what is shown.
    seSourcePort->setRange(1, 65535);
    seSourcePort->setValue(10001);
    passive->addRow(QStringLiteral("Port zařízení (source)"), seSourcePort);
    lay->addLayout(passive);

    lay->addWidget(Heading(QStringLiteral("Nastavení TCP režimu"), page));
    auto* type = new QFormLayout;
    type->setContentsMargins(10, 6, 10, 10);
    cbTCPType = new QComboBox(page);
    cbTCPType->setObjectName(QStringLiteral("cbTCPType"));
    // The index order 0 server, 1 client, 2 UDP is the same as the mode data. cbTCPTypeChange maps
    // an index straight to a mode.
    cbTCPType->addItems({QStringLiteral("Pasivní (TCP server)"), QStringLiteral("Aktivní (TCP client)"),
                         QStringLiteral("UDP")});
    type->addRow(QStringLiteral("Typ spojení"), cbTCPType);
    lay->addLayout(type);

    lay->addWidget(Heading(QStringLiteral("Aktivní spojení"), page));
    auto* active = new QFormLayout;
    active->setContentsMargins(10, 6, 10, 10);
    seRemotePort = new QSpinBox(page);
    seRemotePort->setObjectName(QStringLiteral("seRemotePort"));
    seRemotePort->setRange(0, 65535);
    active->addRow(QStringLiteral("Vzdálený port"), seRemotePort);
    txtRemoteIP = new QLineEdit(page);
    txtRemoteIP->setObjectName(QStringLiteral("txtRemoteIP"));
    active->addRow(QStringLiteral("Vzdálená IP adresa"), txtRemoteIP);
    chKeepConn = new QCheckBox(QStringLiteral("Udržovat spojení"), page);
    chKeepConn->setObjectName(QStringLiteral("chKeepConn"));
    active->addRow(QString(), chKeepConn);
    lay->addLayout(active);
    lay->addStretch(1);

    connect(cbTCPType, &QComboBox::activated, this, &TfEtherSetup::cbTCPTypeChange);
    return page;
}

QWidget* TfEtherSetup::BuildNetPage() {
    auto* page = new QWidget(pcPages);
    page->setObjectName(QStringLiteral("pnlNetSet"));
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(Heading(QStringLiteral("Síťové nastavení"), page));
    // One widget holds the module's address, mask (or automatic mask) and gateway. FillForm and
    // TakeForm go through its setters and getters.
    frm_IPSet1 = new Tfrm_IPSet(page);
    frm_IPSet1->setObjectName(QStringLiteral("frm_IPSet1"));
    auto* frame = new QHBoxLayout;
    frame->setContentsMargins(10, 6, 10, 10);
    frame->addWidget(frm_IPSet1);
    frame->addStretch(1);
    lay->addLayout(frame);
    lay->addStretch(1);
    return page;
}

QWidget* TfEtherSetup::BuildEmailPage() {
    auto* page = new QWidget(pcPages);
    page->setObjectName(QStringLiteral("pnlEmail"));
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(Heading(QStringLiteral("Webové stránky"), page));
    auto* web = new QFormLayout;
    web->setContentsMargins(10, 6, 10, 6);
    seWebPort = new QSpinBox(page);
    seWebPort->setObjectName(QStringLiteral("seWebPort"));
    seWebPort->setRange(0, 65535);
    seWebPort->setValue(80);
    web->addRow(QStringLiteral("Port webu"), seWebPort);
    lay->addLayout(web);

    lay->addWidget(Heading(QStringLiteral("Email"), page));
    auto* mail = new QHBoxLayout;
    mail->setContentsMargins(10, 6, 10, 6);
    mail->setSpacing(12);
    auto* form = new QFormLayout;
    chSendEmail = new QCheckBox(QStringLiteral("Zasílat změny vstupů na e-mail"), page);
    chSendEmail->setObjectName(QStringLiteral("chSendEmail"));
    form->addRow(chSendEmail);
    auto* server = new QHBoxLayout;
    txtSMTPServer = new QLineEdit(QStringLiteral("0.0.0.0"), page);
    txtSMTPServer->setObjectName(QStringLiteral("txtSMTPServer"));
    server->addWidget(txtSMTPServer, 1);
    tlSMTPServ = new TfrmTlac(page);
    tlSMTPServ->setObjectName(QStringLiteral("tlSMTPServ"));
    tlSMTPServ->SetCaption(QStringLiteral("@"));
    tlSMTPServ->SetHint(QStringLiteral("Přeložit jméno serveru na adresu"));
    tlSMTPServ->setFixedSize(26, 26);
    server->addWidget(tlSMTPServ);
    form->addRow(QStringLiteral("SMTP Server IP"), server);
    txtFromEmail = new QLineEdit(page);
    txtFromEmail->setObjectName(QStringLiteral("txtFromEmail"));
    form->addRow(QStringLiteral("Odesílající email (From)"), txtFromEmail);
    txtToEmail = new QLineEdit(page);
    txtToEmail->setObjectName(QStringLiteral("txtToEmail"));
    form->addRow(QStringLiteral("Email příjemce (To)"), txtToEmail);
    chSMTPAuth = new QCheckBox(QStringLiteral("SMTP Autorizace"), page);
    chSMTPAuth->setObjectName(QStringLiteral("chSMTPAuth"));
    form->addRow(chSMTPAuth);
    txtSmtpUser = new QLineEdit(page);
    txtSmtpUser->setObjectName(QStringLiteral("txtSmtpUser"));
    form->addRow(QStringLiteral("Uživatelské jméno"), txtSmtpUser);
    txtSmtpPwd = new QLineEdit(page);
    txtSmtpPwd->setObjectName(QStringLiteral("txtSmtpPwd"));
    txtSmtpPwd->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Heslo"), txtSmtpPwd);
    mail->addLayout(form, 1);
    auto* inputs = new QVBoxLayout;
    inputs->addWidget(new QLabel(QStringLiteral("Výběr vstupů"), page));
    // FillForm fills this list, with one checkable line per input whose state comes from a bit of
    // "enable_inputs_mail".
    chbInputs = new QListWidget(page);
    chbInputs->setObjectName(QStringLiteral("chbInputs"));
    chbInputs->setFixedWidth(150);
    inputs->addWidget(chbInputs, 1);
    mail->addLayout(inputs);
    lay->addLayout(mail, 1);

    // Both the button and Enter resolve a server name to an address. TakeForm accepts only an
    // address here.
    connect(tlSMTPServ, &TfrmTlac::Click, this, &TfEtherSetup::ResolveSMTPServer);
    connect(txtSMTPServer, &QLineEdit::returnPressed, this, &TfEtherSetup::ResolveSMTPServer);
    return page;
}

// ---- pages

QWidget* TfEtherSetup::CurrentPage() const {
    return pcPages->currentWidget();
}

void TfEtherSetup::ShowPage(QWidget* page) {
    // The page's menu entry is selected and all others are deselected. For pnlNone and pnlError no
    // entry stays selected. Select is called only where the state differs.
    pcPages->setCurrentWidget(page);
    const std::pair<TfrmLMenuH*, QWidget*> entries[] = {
        {lmMode, pnlMode}, {lmTCP, pnlTCP}, {lmNet, pnlNetSet}, {lmWeb, pnlEmail}};
    for (const auto& [menu, p] : entries)
        if (menu->Selected() != (p == page)) menu->Select(p == page);
}

void TfEtherSetup::SetMenusEnabled(bool on) {
    // tlLoad is left out, so a read can always be started, even when the settings are not loaded.
    for (TfrmLMenuH* m : {lmMode, lmTCP, lmNet, lmWeb})
        m->SetDisabled(!on);
    tlSave->setEnabled(on);
}

void TfEtherSetup::UpdatePageState(bool forceEmpty) {
    // When loaded, an error page (or any page when forceEmpty is set) gives way to the empty one,
    // and the form is filled again from the records. FillForm's result is not used here.
    if (loaded_) {
        if (forceEmpty || CurrentPage() == pnlError) ShowPage(pnlNone);
        SetMenusEnabled(true);
        FillForm();
    } else {
        ShowPage(pnlError);
        SetMenusEnabled(false);
    }
}

// ---- the form and the records

QString TfEtherSetup::Text(const char* path) const {
    // The record at path, converted to text through QVariant.
    return manager_->GetValue(QString::fromLatin1(path)).toString();
}

bool TfEtherSetup::FillForm() {
    lblInfo->setText(manager_->DeviceIP());
    lblIntfInfo->setText(manager_->DeviceMAC());
    // populating_ stops cbTCPTypeChange from asking its question while the form is being filled.
    // Both exits below clear it.
    populating_ = true;
    try {
        // Unticked first, so chPWDClick clears and disables both password edits.
        chPWD->setChecked(false);
        chPWDClick();
        txtName->setText(Text("device_name"));
        const QVariant mode = manager_->GetValue(QStringLiteral("mode"));
        // A missing mode, or a value that matches no item's data, leaves the combo with no
        // selection (-1).
        cbMode->setCurrentIndex(mode.isValid() ? cbMode->findData(mode.toInt()) : -1);
        seSourcePort->setValue(manager_->GetValue(QStringLiteral("unit_port")).toInt());
        seRemotePort->setValue(manager_->GetValue(QStringLiteral("remote_port")).toInt());
        txtRemoteIP->setText(Text("remote_ip"));
        seWebPort->setValue(manager_->GetValue(QStringLiteral("web_port")).toInt());
        chSendEmail->setChecked(manager_->GetValue(QStringLiteral("smtp_enable")).toBool());
        txtSMTPServer->setText(Text("smtp_server"));
        txtFromEmail->setText(Text("email_from"));
        txtToEmail->setText(Text("email_to"));
        txtSmtpUser->setText(Text("smtp_user"));
        txtSmtpPwd->setText(Text("smtp_password"));
        chSMTPAuth->setChecked(manager_->GetValue(QStringLiteral("smtp_auth")).toBool());
        cbModeChange();

        // Inputs for the e-mail: the device window's inputs with their names, else 100 numbered ones.
        QByteArray bits;
        // With no such record, bits stays empty and every input shows unchecked.
        if (const TDataItem* item = manager_->FindItem(QStringLiteral("enable_inputs_mail")))
            bits = item->GetRawBytes();
        chbInputs->clear();
        TRPanelList* panels = deviceWindow_ ? &deviceWindow_->PanelList() : nullptr;
        // With a device window, the inputs and their captions come from its panel list. Otherwise
        // 100 numbered lines are shown without names.
        const int count = panels ? panels->InputCount() : kInputsWithoutDevice;
        for (int i = 0; i < count; ++i) {
            QString title = QString::number(i + 1) + QStringLiteral(".");
            if (panels) {
                const TfrmRPanelBase* panel = panels->Input(i);
                title += QStringLiteral(" ") + (panel ? panel->GetCaption() : QString());
            }
            auto* entry = new QListWidgetItem(title, chbInputs);
            entry->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            // Input i is bit i % 8 of byte i / 8, lowest bit first. Example: input 10 (i = 9) is
            // bit 1 of byte 1. Inputs past the end of the byte array show unchecked.
            const bool on = i / 8 < bits.size() && (uint8_t(bits[i / 8]) >> (i % 8)) & 1u;
            entry->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }

        frm_IPSet1->SetIPText(Text("unit_ip"));
        // A host-bit count of 0 means an automatic mask. Any other count is turned into a mask for
        // the IP widget.
        const int hostBits = manager_->GetValue(QStringLiteral("num_host_bits")).toInt();
        if (hostBits == 0) {
            frm_IPSet1->SetAutoMask(true);
        } else {
            frm_IPSet1->SetAutoMask(false);
            frm_IPSet1->SetMask(TARPManager::HostBitsToMask(hostBits));
        }
        frm_IPSet1->SetGatewayText(Text("gateway_ip"));
    } catch (const std::exception& e) {
        populating_ = false;
        MsgBox(QStringLiteral("Chyba v načítání dat (") + MessageOf(e) + QStringLiteral(")"), mbIconError, {},
               this);
        return false;
    }
    populating_ = false;
    return true;
}

bool TfEtherSetup::TakeForm() {
    // page follows the section being checked, so on an error the page holding the bad field is
    // shown. Records set before the error are already changed in the manager.
    QWidget* page = pnlMode;
    try {
        const auto set = [this](const char* path, const QVariant& value) {
            manager_->SetValue(QString::fromLatin1(path), value);
        };
        // An address field left empty means none; any other text must be an address,
        // or it would reach the module as 255.255.255.255.
        const auto addressOf = [](QLineEdit* edit) {
            const QString text = edit->text().trimmed();
            if (text.isEmpty()) return QStringLiteral("0.0.0.0");
            if (!TARPManager::IsValidIP(text)) throw ERalvoError(QStringLiteral("Neplatná IP adresa."));
            return text;
        };
        // A mismatch throws before any record is set. With chPWD unticked, the password record is
        // left alone.
        if (chPWD->isChecked()) {
            if (txtPwd->text() != txtPwd2->text()) throw ERalvoError(QStringLiteral("Hesla se neshodují."));
            set("telnet_password", txtPwd->text());
        }
        set("device_name", txtName->text());
        // With no mode selected (for example, an unknown value read from the module), the "mode"
        // record keeps its value.
        if (cbMode->currentIndex() >= 0) set("mode", cbMode->currentData().toUInt());

        page = pnlTCP;
        set("unit_port", seSourcePort->value());
        set("remote_port", seRemotePort->value());
        set("remote_ip", addressOf(txtRemoteIP));

        page = pnlEmail;
        set("web_port", seWebPort->value());
        set("smtp_enable", chSendEmail->isChecked());
        // A name here is refused. It has to be turned into an address first with the @ button or
        // Enter (ResolveSMTPServer).
        const QString server = txtSMTPServer->text().trimmed();
        if (!server.isEmpty() && !TARPManager::IsValidIP(server))
            throw ERalvoError(QStringLiteral("Neplatná adresa: ") + server);
        set("smtp_server", server.isEmpty() ? QStringLiteral("0.0.0.0") : server);
        set("email_from", txtFromEmail->text());
        set("email_to", txtToEmail->text());
        set("smtp_user", txtSmtpUser->text());
        set("smtp_password", txtSmtpPwd->text());
        set("smtp_auth", chSMTPAuth->isChecked());
        // Only the bits of listed inputs that fit inside the record change. All other bits keep
        // the value read from the module. Example: 100 listed inputs over an 8-byte record change
        // bits 0–63 only.
        if (TDataItem* item = manager_->FindItem(QStringLiteral("enable_inputs_mail"))) {
            QByteArray bits = item->GetRawBytes();
            for (int i = 0; i < chbInputs->count() && i / 8 < bits.size(); ++i) {
                const uint8_t mask = uint8_t(1u << (i % 8));
                if (chbInputs->item(i)->checkState() == Qt::Checked)
                    bits[i / 8] = char(uint8_t(bits[i / 8]) | mask);
                else
                    bits[i / 8] = char(uint8_t(bits[i / 8]) & ~mask);
            }
            item->SetRawBytes(bits);
        }

        page = pnlNetSet;
        const QString ip = frm_IPSet1->GetIPText().trimmed();
        if (!TARPManager::IsValidIP(ip)) throw ERalvoError(QStringLiteral("Neplatná IP adresa."));
        // The address must parse and may be neither 0 nor all ones. Both would leave the module
        // unreachable at a usable address.
        const uint32_t address = StrToIP(ip);
        if (address == 0 || address == 0xFFFFFFFFu)
            throw ERalvoError(QStringLiteral("Nepřípustná IP adresa"));
        // A mask or gateway that is no address would otherwise be written as a wrong one.
        if (!frm_IPSet1->IsValid()) throw ERalvoError(QStringLiteral("Neplatná IP adresa."));
        set("unit_ip", ip);
        set("num_host_bits",
            frm_IPSet1->GetAutoMask() ? 0 : TARPManager::MaskToHostBits(frm_IPSet1->GetMask()));
        const QString gateway = frm_IPSet1->GetGatewayText().trimmed();
        set("gateway_ip", gateway.isEmpty() ? QStringLiteral("0.0.0.0") : gateway);
    } catch (const std::exception& e) {
        ShowPage(page);
        MsgBox(MessageOf(e), mbIconError, {}, this);
        return false;
    }
    return true;
}

void TfEtherSetup::cbModeChange() {
    // Modes 0–2 select the same TCP type. WEB (3), or no mode, clears the type. cbTCPTypeChange
    // then sees -1 and asks nothing.
    const int mode = cbMode->currentData().isValid() ? cbMode->currentData().toInt() : -1;
    cbTCPType->setCurrentIndex(mode >= 0 && mode <= 2 ? mode : -1);
    cbTCPTypeChange();
}

void TfEtherSetup::cbTCPTypeChange() {
    const int mode = cbMode->currentData().isValid() ? cbMode->currentData().toInt() : -1;
    const int type = cbTCPType->currentIndex();
    // Only when WEB is the current mode and the user picks a TCP type. Answering No clears the
    // type, and the mode stays as it was.
    if (mode >= 3 && !populating_ && type >= 0) {
        if (MsgBox(QStringLiteral("Chcete zrušit stávající režim (") + cbMode->currentText() +
                       QStringLiteral(")?"),
                   mbYesNo | mbIconQuestion, {}, this) != QMessageBox::Yes) {
            cbTCPType->setCurrentIndex(-1);
            return;
        }
    }
    // The chosen type selects the mode item with the same data. Example: index 1 (client) selects
    // "TCP Client".
    if (type >= 0) cbMode->setCurrentIndex(cbMode->findData(type));
    UpdateTCPEnabling();
}

void TfEtherSetup::UpdateTCPEnabling() {
    // Server and UDP use the module's own port. Only the client uses the remote port, address and
    // keep-alive. With no type (-1) all four are disabled.
    const int type = cbTCPType->currentIndex();
    seSourcePort->setEnabled(type == 0 || type == 2);
    seRemotePort->setEnabled(type == 1);
    txtRemoteIP->setEnabled(type == 1);
    chKeepConn->setEnabled(type == 1);
}

void TfEtherSetup::chPWDClick() {
    const bool on = chPWD->isChecked();
    txtPwd->setEnabled(on);
    txtPwd2->setEnabled(on);
    // Ticking fills both edits with the current password record, so saving without retyping keeps
    // it. Unticking empties them.
    const QString current = on ? Text("telnet_password") : QString();
    txtPwd->setText(current);
    txtPwd2->setText(current);
}

void TfEtherSetup::ResolveSMTPServer() {
    const QString text = txtSMTPServer->text().trimmed();
    if (text.isEmpty()) {
        txtSMTPServer->setText(QStringLiteral("0.0.0.0"));
        return;
    }
    // Text that is already an address is left as it is. A look-up is also refused while a read,
    // save or another look-up runs.
    if (TARPManager::IsValidIP(text) || busy_) return;
    uint32_t address = 0;
    {
        // A name server may take seconds: the window goes on meanwhile, but
        // reads, saves and a second look-up are refused until it ends.
        TBusy busy(busy_);
        address = RunOffThread([text] { return TARPManager().ResolveHost(text); });
    }
    // A close asked for during the look-up is carried out now, from the event loop, and the result
    // is dropped.
    if (closeAsked_) {
        QTimer::singleShot(0, this, [this] { close(); });
        return;
    }
    // A result of 0 means the name gave no address, and the field keeps the name.
    if (address == 0) {
        MsgBox(QStringLiteral("Neplatná adresa: ") + text, mbIconError, {}, this);
        return;
    }
    txtSMTPServer->setText(TARPManager::IPToText(address));
}

// ---- talking to the module

QString TfEtherSetup::IPText() const {
    // ip_ == 0 gives an empty text, which the searches and transfers then receive as the address.
    return ip_ != 0 ? TARPManager::IPToText(ip_) : QString();
}

QString TfEtherSetup::MACText() const {
    // No MAC known gives empty text. Otherwise the six bytes of macValue_ are formatted.
    if (macValue_ == 0) return {};
    const TMACBytes bytes = TARPManager::Int64ToMAC(macValue_);
    return TARPManager::MACBytesToText(bytes.data(), 6);
}

// Any error while checking the local subnets counts as "not local". Callers then show the longer
// message or the subnet warning.
bool TfEtherSetup::IPInLocalSubnet(uint32_t address) {
    try {
        return GetARPManager().IsLocalSubnet(address);
    } catch (const std::exception&) {
        return false;
    }
}

void TfEtherSetup::Notice(TfDataSender* sender, const QString& text, unsigned icon) {
    // The notice is shown over the given exchange window with a single OK button. ShowNotice is
    // also called with no window (nullptr) in Save.
    TfDataSender::ShowNotice(sender, text, kOK, true, icon, 0);
}

void TfEtherSetup::OfferReading() {
    // Posted from Execute. By the time it runs, a read may have been started or may already have
    // succeeded, and then it does nothing.
    if (loaded_ || busy_) return;
    if (MsgBox(QStringLiteral("Nastavení modulu se nepodařilo načíst.") + kCrLf +
                   QStringLiteral("Načíst znovu?"),
               mbYesNo | mbIconWarning, {}, this) == QMessageBox::Yes)
        ReadFromDevice();
}

void TfEtherSetup::ReadFromDevice() {
    // While busy_ is set, reads, saves and look-ups started from buttons return at once.
    if (busy_) return;
    TBusy busy(busy_);
    QPointer<TfDataSender> sender;
    ReadWith(sender);
    // A close asked for during the read runs only now, after the TBusy above has cleared busy_.
    if (closeAsked_) QTimer::singleShot(0, this, [this] { close(); });
}

void TfEtherSetup::ReadWith(QPointer<TfDataSender>& sender) {
    // With neither an address nor a MAC there is nothing to search for, and the dialog stays as it
    // was.
    if (ip_ == 0 && macValue_ == 0) return; // nobody to ask
    // loaded_ is false for the whole exchange. It is restored only when the user cancels a search.
    // After a read it reflects the read's outcome.
    const bool wasLoaded = loaded_;
    loaded_ = false;
    // The exchange window is a child of this dialog, so closeEvent can find it with findChildren
    // and close it.
    sender = new TfDataSender(this, EthConfigPort(), manager_.get());
    // The exchange window closed by the user during the search: the records are
    // untouched, so the dialog stays as it was.
    const auto searchCancelled = [&] {
        if (!Cancelled(sender)) return false;
        loaded_ = wasLoaded;
        CloseSender(sender);
        UpdatePageState(false);
        return true;
    };
    try {
        // Only the address is known: a search by IP yields the MAC, and a MAC that does not parse
        // ends the read.
        if (macValue_ == 0) {
            sender->CloseSocket();
            sender->show();
            sender->Port = EthConfigPort();
            QString mac;
            sender->SearchByIP(IPText(), {}, mac);
            if (searchCancelled()) return;
            if (mac.isEmpty()) {
                Notice(
                    sender,
                    GetConst(QStringLiteral("Zařízenínebylo1"), QStringLiteral("Zařízení nebylo nalezeno")),
                    mbIconError);
                CloseSender(sender);
                UpdatePageState(false);
                return;
            }
            macValue_ = MACNumber(mac);
            if (macValue_ == 0) {
                Notice(sender,
                       GetConst(QStringLiteral("ChybnáMACadres"), QStringLiteral("Chybná MAC adresa.")),
                       mbIconError);
                CloseSender(sender);
                UpdatePageState(false);
                return;
            }
        } else if (ip_ == 0) {
            // Only the MAC is known: the config port, here and in the global setting, goes back to
            // the default before searching by MAC.
            SetEthConfigPort(DefaultConfigPort);
            sender->Port = DefaultConfigPort;
            sender->show();
            QString found;
            sender->SearchByMAC(MACText(), {}, found);
            if (searchCancelled()) return;
            const uint32_t address = TARPManager::TextToIP(found);
            if (found.isEmpty()) {
                Notice(
                    sender,
                    GetConst(QStringLiteral("Zařízenínebylo2"), QStringLiteral("Zařízení nebylo nalezeno")),
                    mbIconError);
                CloseSender(sender);
                UpdatePageState(false);
                return;
            }
            // The address found must parse and may be neither 0 nor all ones before it replaces
            // ip_.
            if (!TARPManager::IsValidIP(found) || address == 0 || address == 0xFFFFFFFFu) {
                Notice(sender,
                       GetConst(QStringLiteral("ChybnáIPadresa"), QStringLiteral("Chybná IP adresa.")),
                       mbIconError);
                CloseSender(sender);
                UpdatePageState(false);
                return;
            }
            ip_ = address;
        }
        // Every path arrives here with both ip_ and macValue_ set. The records are read at the
        // configured port.
        sender->show();
        sender->CloseSocket();
        sender->Port = EthConfigPort();
        sender->PrepareTransfer(IPText());
        sender->ReadSetupRecords();
        // Loaded only when every record arrived. Example: 5 of 6 records gives false, and the
        // error page stays.
        loaded_ = sender->RecordsTotal > 0 && sender->RecordsDone >= sender->RecordsTotal;
        // No message after a cancel. Outside the local subnets the message also names the module's
        // address.
        if (!loaded_ && !Cancelled(sender)) {
            QString text;
            if (IPInLocalSubnet(ip_))
                text = GetConst(QStringLiteral("Komunikaceseza"),
                                QStringLiteral("Komunikace se zařízením selhala!"));
            else
                text = GetConst(QStringLiteral("Komunikaceseza0"),
                                QStringLiteral("Komunikace se zařízením selhala!")) +
                       kCrLf +
                       GetConst(
                           QStringLiteral("Pravděpodobnoup"),
                           QStringLiteral(
                               "Pravděpodobnou příčinou je nekompatibilní síťové nastavení zařízení (IP: ")) +
                       IPText() + QStringLiteral(")");
            Notice(sender, text, mbIconWarning);
        } else {
            // Reached when every record arrived, or when the user cancelled the read. The manager
            // takes the address and MAC used.
            manager_->SetDeviceIP(IPText());
            manager_->SetDeviceMAC(MACText());
        }
    } catch (const std::exception& e) {
        // Any error becomes a notice on the exchange window, and loaded_ keeps whatever the read
        // set.
        Notice(sender, MessageOf(e), mbIconError);
    }
    // Every path that gets this far closes the exchange window and updates the pages from loaded_.
    CloseSender(sender);
    UpdatePageState(false);
}

bool TfEtherSetup::ConfirmNewAddress(uint32_t newIP) {
    const QString newText = TARPManager::IPToText(newIP);
    // A new address of 0 skips the subnet question. The default button is No for both questions.
    if (newIP != 0 && !IPInLocalSubnet(newIP)) {
        const QString text =
            GetConst(QStringLiteral("IPadresaktero"), QStringLiteral("IP adresa, kterou chcete přiřadit (")) +
            newText +
            GetConst(QStringLiteral("nepříslušíste"),
                     QStringLiteral(") nepřísluší stejné podsíti jako tento počítač.")) +
            kCrLf + GetConst(QStringLiteral("Chcetejipřesto"), QStringLiteral("Chcete ji přesto přiřadit?"));
        if (MsgBox(text, mbYesNo | mbIconWarning | mbDefButton2,
                   GetConst(QStringLiteral("Varování"), QStringLiteral("Varování")),
                   this) != QMessageBox::Yes)
            return false;
    }
    // The probe waits for ARP answers (through the helper program): off this thread.
    uint64_t other = 0;
    const bool answered = RunOffThread([newIP, &other] { return TARPManager().ProbeIP(newIP, other); });
    // A warning comes only when some other device's MAC answered. An answer from the module itself
    // (macValue_) is no conflict.
    if (answered && other != 0 && other != macValue_) {
        const TMACBytes bytes = TARPManager::Int64ToMAC(other);
        const QString text =
            GetConst(QStringLiteral("IPadresa"), QStringLiteral("IP adresa ")) + newText +
            GetConst(QStringLiteral("jižjepřiřazen"),
                     QStringLiteral(" již je přiřazena jinému zařízení v síti (")) +
            TARPManager::MACBytesToText(bytes.data(), 6) +
            GetConst(QStringLiteral("amohlobydoj"), QStringLiteral(") a mohlo by dojít ke konfliktu.")) +
            kCrLf + GetConst(QStringLiteral("Chcetepřestopo"), QStringLiteral("Chcete přesto pokračovat?"));
        if (MsgBox(text, mbYesNo | mbIconQuestion | mbDefButton2,
                   GetConst(QStringLiteral("Varování0"), QStringLiteral("Varování")),
                   this) != QMessageBox::Yes)
            return false;
    }
    return true;
}

bool TfEtherSetup::WriteRecords(QPointer<TfDataSender>& sender, bool& sending) {
    // The module is looked for by its known address first.
    sender = new TfDataSender(this, EthConfigPort(), manager_.get());
    sender->show();
    sender->Port = EthConfigPort();
    QString mac;
    sender->SearchByIP(IPText(), {}, mac);
    // On a cancel, sending stays false and the sender is left for the caller to close.
    if (Cancelled(sender)) return false;
    QString address = IPText();
    // When no device answers at ip_, or a different one answers, the module is looked for by its
    // MAC at the default config port.
    if (mac.isEmpty() || MACNumber(mac) != macValue_) {
        SetEthConfigPort(DefaultConfigPort);
        sender->Port = DefaultConfigPort;
        address.clear();
        sender->SearchByMAC(MACText(), {}, address);
        if (Cancelled(sender)) return false;
        if (address.isEmpty()) {
            Notice(sender,
                   GetConst(QStringLiteral("Zařízenínebylo3"), QStringLiteral("Zařízení nebylo nalezeno")),
                   mbIconWarning);
            CloseSender(sender);
            return false;
        }
        const uint32_t value = TARPManager::TextToIP(address);
        if (!TARPManager::IsValidIP(address) || value == 0 || value == 0xFFFFFFFFu) {
            Notice(sender, GetConst(QStringLiteral("ChybnáIPadresa0"), QStringLiteral("Chybná IP adresa.")),
                   mbIconError);
            CloseSender(sender);
            return false;
        }
    }
    // ip_ becomes the address actually used, which Save later uses to find the module again.
    ip_ = TARPManager::TextToIP(address);
    sender->CloseSocket();
    sender->PrepareTransfer(address);
    // Set before the write, so an exception from WriteSetupRecords still counts as having reached
    // the module.
    sending = true;
    sender->WriteSetupRecords(true);
    return true;
}

void TfEtherSetup::Save() {
    if (busy_) return;
    TBusy busy(busy_);
    // With no record read from the module, the settings are treated as not loaded and the error
    // page is shown.
    if (!AnySetupRecordLoaded(*manager_)) {
        // Nothing read, nothing to write: that is no success.
        TfDataSender::ShowNotice(
            nullptr,
            GetConst(QStringLiteral("Nastavenízaříze"), QStringLiteral("Nastavení zařízení se nezdařilo.")),
            kOK, true, mbIconWarning, 0);
        loaded_ = false;
        UpdatePageState(false);
        return;
    }
    if (!TakeForm()) return;
    FillForm();

    QPointer<TfDataSender> sender;
    bool linkPaused = false; // the device window's link let go of the module meanwhile
    bool late = false; // the sender window of the rest exists: errors become its notice
    try {
        // The new address is the one in the IP widget. ConfirmNewAddress checks its subnet and
        // asks the network whether another device holds it.
        const uint32_t newIP = frm_IPSet1->GetIP();
        if (!ConfirmNewAddress(newIP)) return;

        // The device window's link lets go of the module before any exchange and is resumed only
        // on the paths below.
        if (deviceWindow_) {
            deviceWindow_->PauseLink();
            linkPaused = true;
        }

        bool wrote = false, reached = false;
        int done = 0;
        try {
            // reached tells whether records were sent. wrote is true only when every record was
            // acknowledged. Example: 4 of 6 gives wrote false and done 4.
            WriteRecords(sender, reached);
            if (reached && sender) {
                done = sender->RecordsDone;
                wrote = sender->RecordsTotal > 0 && done >= sender->RecordsTotal;
            }
        } catch (const std::exception& e) {
            Notice(sender, MessageOf(e), mbIconError);
        }
        // loaded_ changes only when records reached the module. Otherwise it stays as it was
        // before the save.
        if (reached) loaded_ = wrote;
        // Taken before CloseSender, because a cleared pointer would always read as cancelled.
        const bool cancelled = Cancelled(sender);
        CloseSender(sender);
        // The exchange window closed by the user while the module took the records:
        // what it holds now is unknown until it is read again.
        const auto endCancelled = [&] {
            CloseSender(sender);
            loaded_ = false;
            UpdatePageState(true);
        };
        if (reached && !wrote && cancelled) {
            endCancelled();
            return;
        }

        if (!reached) {
            // Nothing was sent: the module and its connection stay as they were.
            if (linkPaused && deviceWindow_) deviceWindow_->ResumeLinkAt({}, 0);
            UpdatePageState(false);
            return;
        }

        late = true;
        // The module restarts with its new settings, so it is looked for at the default config
        // port in a new exchange window.
        sender = new TfDataSender(this, DefaultConfigPort, manager_.get());
        sender->show();
        if (!wrote) {
            // done == 0 means no record was accepted. Otherwise some were accepted but not all.
            const QString text = done == 0
                                     ? GetConst(QStringLiteral("Nastavenízaříze"),
                                                QStringLiteral("Nastavení zařízení se nezdařilo."))
                                     : GetConst(QStringLiteral("Nastavenízaříze0"),
                                                QStringLiteral("Nastavení zařízení se nezdařilo kompletně"));
            // The exchange window is hidden while the notice is up, and may be gone afterwards.
            // Both checks below rely on the QPointer being cleared.
            sender->hide();
            TfDataSender::ShowNotice(nullptr, text, kOK, true, mbIconWarning, 0);
            if (sender) sender->show();
        }
        if (!sender) return;
        // The module restarts with its new settings and answers a search by its MAC.
        sender->Port = DefaultConfigPort;
        QString found;
        // Waits for the module to answer by its MAC. An empty result only ends the save when the
        // user cancelled.
        sender->WaitForMAC(MACText(), {}, found);
        if (found.isEmpty() && Cancelled(sender)) {
            endCancelled();
            return;
        }
        // Found by MAC: its address becomes ip_, the config port is reset to the default, and the
        // settings are read again.
        if (!found.isEmpty() && TARPManager::TextToIP(found) != 0xFFFFFFFFu) {
            ip_ = TARPManager::TextToIP(found);
            CloseSender(sender);
            SetEthConfigPort(DefaultConfigPort);
            ReadWith(sender);
        } else {
            // Not found by MAC: the module is looked for at ip_ on the configured port and read
            // again only when the answer carries its MAC.
            sender->Port = EthConfigPort();
            QString mac;
            sender->SearchByIP(IPText(), {}, mac);
            if (mac.isEmpty() && Cancelled(sender)) {
                endCancelled();
                return;
            }
            if (!mac.isEmpty() && MACNumber(mac) == macValue_) {
                CloseSender(sender);
                ReadWith(sender);
            } else {
                Notice(
                    sender,
                    GetConst(QStringLiteral("Zařízenínebylo4"), QStringLiteral("Zařízení nebylo nalezeno.")),
                    mbIconWarning);
                CloseSender(sender);
                loaded_ = false;
                UpdatePageState(true);
            }
        }

        // Only a successful re-read lets the link resume. Until the module is ready, the window is
        // disabled.
        if (deviceWindow_ && loaded_ && linkPaused) {
            try {
                setEnabled(false);
                if (IDeskMain* main = DeskMain()) main->WaitForModuleInit(this);
                setEnabled(true);
                // Back in service at the module's new address.
                if (deviceWindow_)
                    deviceWindow_->ResumeLinkAt(
                        IPText(), uint16_t(manager_->GetValue(QStringLiteral("unit_port")).toUInt()));
                manager_->SetDeviceIP(IPText());
                lblInfo->setText(manager_->DeviceIP());
            } catch (...) {
                // An error while waiting or resuming only makes the window usable again.
                setEnabled(true);
            }
        }
    } catch (const std::exception& e) {
        // Once the second exchange window exists, errors show as its notice. Before that they show
        // as a message box over the dialog.
        if (late)
            Notice(sender, MessageOf(e), mbIconError);
        else
            MsgBox(MessageOf(e), mbIconError, QStringLiteral("Chyba při ukládání"), this);
        CloseSender(sender);
    }
    // Closes whatever exchange window is left. A close asked for during the save runs after busy_
    // is cleared.
    CloseSender(sender);
    if (closeAsked_) QTimer::singleShot(0, this, [this] { close(); });
}

// ---- adapters

void TfEtherSetup::SetAdapterLabel() {
    // Local adapter 0 means the default adapter, and the label then shows its generic caption.
    const uint32_t a = EthLocalAdapterIP();
    lblCurrentAdapter->setText(a != 0 ? TARPManager::IPToText(a) + QStringLiteral(" >")
                                      : QStringLiteral("Síťový adaptér >"));
}

void TfEtherSetup::RebuildAdapterMenu() {
    // An error while listing the adapters leaves the list empty, the same as having none.
    adapters_.clear();
    try {
        GetARPManager().GetIPList(adapters_, true);
    } catch (const std::exception&) {
        adapters_.clear();
    }
    const QList<QAction*> actions = pmSelAdapt->actions();
    // Action 0, the default adapter, stays. Every other action is removed and deleted before the
    // list is added again.
    for (int i = 1; i < actions.size(); ++i) {
        pmSelAdapt->removeAction(actions[i]);
        delete actions[i];
    }
    for (const TIPListEntry& entry : std::as_const(adapters_)) {
        const uint32_t address = TARPManager::TextToIP(entry.Address);
        // Entries whose address does not parse, or is 0 or all ones, get no menu action.
        if (address == 0 || address == 0xFFFFFFFFu) continue;
        QAction* a = pmSelAdapt->addAction(entry.AdapterDescription + QStringLiteral(" (") + entry.Address +
                                           QStringLiteral(")"));
        a->setData(address);
        a->setCheckable(true);
    }
    // Tested on the whole list, not on the actions added. With no adapters, the default one is
    // chosen and the label is prefixed with "!".
    if (adapters_.isEmpty()) {
        SetEthLocalAdapterIP(0);
        lblCurrentAdapter->setText(QStringLiteral("!Síťový adaptér >"));
    }
}

void TfEtherSetup::ChooseAdapter(uint32_t address) {
    // Stores the chosen adapter address, with 0 for the default, and shows it in the label.
    SetEthLocalAdapterIP(address);
    SetAdapterLabel();
}

void TfEtherSetup::cmdSelAdapterClick() {
    RebuildAdapterMenu();
    pmSelAdapt->popup(lblCurrentAdapter->mapToGlobal(QPoint(0, lblCurrentAdapter->height())));
}

// ---- stand-alone use and leaving

void TfEtherSetup::ConnectOtherClick() {
    // Both main-window flags are cleared before the close, and closeEvent then tells the main
    // window the device window closed.
    if (IDeskMain* main = DeskMain()) {
        main->SetStartedWithSpec(false);
        main->SetClosing(false);
    }
    close();
}

void TfEtherSetup::ConnectAnotherClick() {
    StartSecondInstance();
}

void TfEtherSetup::QuitClick() {
    // Marks the program as closing before this window closes.
    if (IDeskMain* main = DeskMain()) main->SetClosing(true);
    close();
}

void TfEtherSetup::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // A dialog without a device window runs stand-alone. It shows the connect/quit menu in place
    // of the exit button and reports itself to the main window as shown.
    const bool standAlone = !deviceWindow_;
    SetWidgetShown(tlExit, !standAlone);
    SetWidgetShown(cmdCrossRoad, standAlone);
    if (standAlone)
        if (IDeskMain* main = DeskMain()) main->DeviceWindowShown();
}

void TfEtherSetup::closeEvent(QCloseEvent* e) {
    if (busy_) {
        // A read or save is still talking to the module: its exchange window is
        // closed, which cancels it at once, and this window closes after it.
        closeAsked_ = true;
        e->ignore();
        // Each visible exchange window is closed, which cancels its exchange. The method running
        // it then sees closeAsked_ and posts a close.
        for (TfDataSender* sender : findChildren<TfDataSender*>())
            if (sender->isVisible()) sender->close();
        return;
    }
    // Cleared, so a later close is not taken for a delayed one.
    closeAsked_ = false;
    e->accept();
    // A modal window only ends Execute's loop. Execute decides on the device window and deletes
    // the dialog, whose destructor clears g_current.
    if (modal_) {
        emit Closed();
        return;
    }
    if (g_current == this) g_current = nullptr;
    // Stand-alone, the window releases its manager and tells the main window. It is deleted on
    // close after that (WA_DeleteOnClose).
    if (!deviceWindow_) {
        manager_.reset();
        if (IDeskMain* main = DeskMain()) main->DeviceWindowClosed();
    }
    emit Closed();
}

bool TfEtherSetup::eventFilter(QObject* watched, QEvent* event) {
    // A double-click on the address in the info bar opens the network page with the cursor in the
    // IP field, and the event goes no further.
    if (watched == lblInfo && event->type() == QEvent::MouseButtonDblClick) {
        ShowPage(pnlNetSet);
        frm_IPSet1->txtIP->setFocus(Qt::MouseFocusReason);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
