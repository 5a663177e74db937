/*
 * A wizard dialog that opens a connection to a device through the main window. The first page
 * picks one of four interfaces, and each of the four other pages in one stacked widget gathers its
 * own fields. Each connect action checks its fields, builds a connection string and asks the main
 * window to open it. The main window's current spec changes only when the open succeeds. The
 * serial page can also find the line speed by sending an identification request at each listed
 * rate on a worker thread, while a small progress window keeps the dialog's keys away. Execute
 * runs the dialog, stores the fields of the page that connected, and then offers to save the
 * connection as a profile file.
 */
#include "ufSelectNew.h"

#include "AfPortControls.h"
#include "uFlatButton.h"
#include "u_ARPManager.h"
#include "u_CommInterface.h"
#include "u_DataManager.h"
#include "u_EthDefinition.h"
#include "u_FTDIDeviceList.h"
#include "u_Helpers.h"
#include "u_Profiles.h"
#include "u_SerialPortInterface.h"
#include "u_UiHelpers.h"
#include "udmDM.h"
#include "ufEtherSetup.h"
#include "ufRMain.h"
#include "ufRalvo.h"
#include "uf_DataSender.h"
#include "ufrmTlac.h"
#include "uf_SetIPWiz.h"
#include "uiTesselStack.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <functional>
#include <thread>

namespace {

// Background green of the dialog; the dim text colour below is the same rgb(193,223,193) that the
// page stylesheet in BuildForm uses.
const QColor kBack(0, 74, 0);
const QColor kTextDim(193, 223, 193);

// First item of the baud list; with it selected at index 0, ConnectCom runs SearchBaudRate instead
// of parsing a number.
const QString kSearchItem = QStringLiteral("<vyhledat>");
// Caption of the adapter menu's first entry, whose data 0 stands for no chosen adapter, as
// ShowAdapterLabel and ConnectEth read it.
const QString kDefaultAdapter = QStringLiteral("<Výchozí adaptér>");

// Serves both as the "lastsel" attribute and as the child element name in the remembered values;
// pgFirst gives an empty string.
QString PageKey(TfSelectNew::TPage page) {
    switch (page) {
    case TfSelectNew::pgCom:
        return QStringLiteral("com");
    case TfSelectNew::pgUSB:
        return QStringLiteral("usb");
    case TfSelectNew::pgTCP:
        return QStringLiteral("tcp");
    case TfSelectNew::pgEth:
        return QStringLiteral("eth");
    default:
        return {};
    }
}

// Writes the "udp" attribute; LoadRecentValues reads it back through VarToBoolDef.
QString BoolText(bool on) {
    return on ? QStringLiteral("True") : QStringLiteral("False");
}

// Parses trimmed base-10 text, and on failure leaves value untouched. For example, " 9600 " gives
// 9600 and true, while "9600 Bd" gives false.
bool DecimalValue(const QString& text, int64_t& value) {
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok, 10);
    if (ok) value = v;
    return ok;
}

// An address field: empty means "none" (254, nothing in the specification).
uint8_t AddressFrom(const QString& text) {
    // Whitespace-only text counts as empty. Text that StrToByteEx rejects throws, and Forward
    // turns that into an error box while the dialog stays open.
    if (text.trimmed().isEmpty()) return 254;
    uint8_t value = 0;
    if (!StrToByteEx(text, value)) throw ERalvoError(QStringLiteral("Chybná adresa."));
    return value;
}

// A value of a connection string: one holding ";" is wrapped in braces so that
// it stays one value and adds no keys of its own.
QString ConnValue(const QString& value) {
    // Example: "a;b" becomes "{a;b}", while "COM3" passes unchanged.
    return value.contains(QLatin1Char(';')) ? QLatin1Char('{') + value + QLatin1Char('}') : value;
}

// Example: WithAddress("provider=TCP_CLIENT;host=h;port=1", 5) gives
// "CONN:provider=TCP_CLIENT;host=h;port=1;RAddr=5". Address 0 or 254 adds no RAddr part.
QString WithAddress(const QString& connString, uint8_t address) {
    QString spec = QStringLiteral("CONN:") + connString;
    if (address != 0 && address != 254) spec += QStringLiteral(";RAddr=") + QString::number(address);
    return spec;
}

// Page title; the object name lblTitle gives it the separate background set in BuildForm's
// stylesheet.
QLabel* Heading(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("lblTitle"));
    l->setWordWrap(true);
    QFont f = l->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.15);
    l->setFont(f);
    l->setContentsMargins(10, 8, 10, 8);
    return l;
}

// Fixed 32-pixel-high button frame, 110 pixels wide unless a width is given.
TfrmTlac* Button(const QString& caption, const char* name, QWidget* parent, int width = 110) {
    auto* b = new TfrmTlac(parent);
    b->setObjectName(QString::fromLatin1(name));
    // The frame draws its caption as it is: the marked letter becomes Alt+letter.
    b->SetCaption(QString(caption).remove(QLatin1Char('&')));
    // QKeySequence::mnemonic gives Alt plus the letter after "&", and an empty sequence when no
    // letter is marked, so "Připojit" gets no shortcut.
    if (const QKeySequence key = QKeySequence::mnemonic(caption); !key.isEmpty()) b->Button->setShortcut(key);
    b->setFixedSize(width, 32);
    return b;
}

// The small window shown while the line speeds are tried; Escape or its button
// asks the search to stop after the rate in progress.
class TBaudSearchWindow : public QDialog {
public:
    explicit TBaudSearchWindow(QWidget* owner) : QDialog(owner) {
        setObjectName(QStringLiteral("fBaudSearch"));
        setWindowTitle(QStringLiteral("Vyhledávání rychlosti"));
        // The flags leave out the close-button hint, so cancelling goes through the button or
        // Escape, both of which reach reject.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        setWindowModality(Qt::NonModal);
        lblText = new QLabel(this);
        lblText->setObjectName(QStringLiteral("lblText"));
        lblText->setMinimumWidth(300);
        cmdCancel = new QPushButton(QStringLiteral("&Storno"), this);
        cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
        // Not auto-default, so the focused button does not also become the dialog's default Enter
        // target.
        cmdCancel->setAutoDefault(false);
        auto* v = new QVBoxLayout(this);
        v->addWidget(lblText);
        v->addWidget(cmdCancel, 0, Qt::AlignRight);
        connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    }
    // Escape, the button or closing: the window stays until the rate in
    // progress is done, saying that the search ends.
    void reject() override {
        // A second Escape or click returns here, so OnCancel runs at most once. The window is
        // never hidden here; SearchBaudRate deletes it when the current rate ends.
        if (cancelled_) return;
        cancelled_ = true;
        lblText->setText(QStringLiteral("Vyhledávání se ukončuje ..."));
        cmdCancel->setEnabled(false);
        if (OnCancel) OnCancel();
    }
    // Set by SearchBaudRate to raise its searchCancelled_ flag between rates.
    std::function<void()> OnCancel;
    QLabel* lblText;
    QPushButton* cmdCancel;

private:
    bool cancelled_ = false;
};

// The identification request to whichever module listens (format 97, address
// 0xFE, instruction 0xF3).
const QByteArray kIdentify = QByteArray::fromHex("2A610005FE02F37C0D");

// The definition manager is owned here and destroyed on return. The MAC and the three addresses
// start zeroed and are not read after the wizard.
void RunIPWizard(QWidget* owner) {
    const std::unique_ptr<TDataManager> manager = CreateDefinitionManager();
    TMACBytes mac{};
    uint32_t gateway = 0, mask = 0, ip = 0;
    TfSetIPWiz::Execute(manager.get(), mac, false, gateway, mask, ip, owner);
}

} // namespace

// --- form ---------------------------------------------------------------------------

TfSelectNew::TfSelectNew(TfRalvoBMain* main, QWidget* owner) : QDialog(owner), main_(main) {
    setObjectName(QStringLiteral("fSelectNew"));
    setWindowTitle(QStringLiteral("Připojit Ralvo"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // BuildForm must come first: findChildren sees only widgets that already exist, so anything
    // created later gets no key filter.
    BuildForm();
    for (QWidget* w : findChildren<QWidget*>())
        w->installEventFilter(this);
    // LoadRecentValues may check a first-page radio button, and ShowPage then gives that button
    // the focus.
    ShowAdapterLabel();
    LoadRecentValues();
    ShowPage(pgFirst);
}

TfSelectNew::~TfSelectNew() = default;

void TfSelectNew::BuildForm() {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBack);
    pal.setColor(QPalette::WindowText, kTextDim);
    setPalette(pal);
    // Returns the widget itself, so creating and naming fit in one expression of the right pointer
    // type.
    auto named = [](auto* w, const char* name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    pnlHolder = named(new QStackedWidget(this), "pnlHolder");
    // Texts on the green field are light; edits and lists keep their own colours.
    // Set on the pages only: message boxes owned by the dialog keep the system look.
    pnlHolder->setStyleSheet(
        QStringLiteral("QRadioButton, QCheckBox, QLabel { color: rgb(193,223,193); }"
                       "QLabel#lblTitle { background: rgb(25,103,21); color: rgb(209,223,209); }"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pnlHolder);

    // Hands the page's body and button layouts back through references. Each page reuses the same
    // two variables, so widgets added after a makePage call land on that page. The leading stretch
    // pushes the buttons to the right edge.
    auto makePage = [&](const char* name, const QString& title, QVBoxLayout*& body, QHBoxLayout*& buttons) {
        auto* page = named(new QWidget(pnlHolder), name);
        auto* v = new QVBoxLayout(page);
        v->setContentsMargins(0, 0, 0, 12);
        v->addWidget(Heading(title, page));
        body = new QVBoxLayout;
        body->setContentsMargins(18, 10, 18, 0);
        v->addLayout(body);
        v->addStretch(1);
        buttons = new QHBoxLayout;
        buttons->setContentsMargins(18, 0, 18, 0);
        buttons->addStretch(1);
        v->addLayout(buttons);
        pnlHolder->addWidget(page);
        return page;
    };
    // Smaller, indented explanation line placed under a first-page radio button.
    auto note = [](const QString& text, QWidget* parent) {
        auto* l = new QLabel(text, parent);
        l->setWordWrap(true);
        l->setContentsMargins(22, 0, 0, 6);
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() * 0.9);
        l->setFont(f);
        return l;
    };
    QVBoxLayout* body = nullptr;
    QHBoxLayout* buttons = nullptr;

    // First page: the kind of interface.
    pnlFirst = makePage("pnlFirst", QStringLiteral("Zvolte rozhraní, přes které chcete Ralvo připojit"), body,
                        buttons);
    rbFirstCom = named(
        new QRadioButton(QStringLiteral("Přes sériovou linku nebo virtuální &COM port (Ralvo RS)"), pnlFirst),
        "rbFirstCom");
    rbFirstUSB =
        named(new QRadioButton(QStringLiteral("Přes &USB rozhraní (Ralvo USB)"), pnlFirst), "rbFirstUSB");
    rbFirstEth =
        named(new QRadioButton(QStringLiteral("&Ethernetové Ralvo (Ralvo ETH)"), pnlFirst), "rbFirstEth");
    rbFirstTcp =
        named(new QRadioButton(QStringLiteral("Přes TCP/IP - &ostatní Ralva"), pnlFirst), "rbFirstTcp");
    body->addWidget(rbFirstCom);
    body->addWidget(
        note(QStringLiteral("(platí i pro USB s nainstalovanými ovladači virtual port)"), pnlFirst));
    body->addWidget(rbFirstUSB);
    body->addWidget(note(QStringLiteral("(s nainstalovanými ovladači direct drivers)"), pnlFirst));
    body->addWidget(rbFirstEth);
    body->addSpacing(6);
    body->addWidget(rbFirstTcp);
    body->addWidget(
        note(QStringLiteral("(jiné než ethernetové Ralvo, které je připojeno k síťi pomocí převodníku)"),
             pnlFirst));
    cmdNext1 = Button(QStringLiteral("&Pokračovat >"), "cmdNext1", pnlFirst, 130);
    cmdStorno = Button(QStringLiteral("&Storno"), "cmdStorno", pnlFirst);
    // Hidden until a radio button is clicked or LoadRecentValues restores a choice; Enter with
    // nothing chosen does nothing in cmdNext1Click.
    cmdNext1->hide();
    buttons->addWidget(cmdNext1);
    buttons->addWidget(cmdStorno);
    // clicked fires only for user clicks and not for setChecked, which is why LoadRecentValues
    // calls FirstRadioClicked itself.
    for (QRadioButton* rb : {rbFirstCom, rbFirstUSB, rbFirstEth, rbFirstTcp})
        connect(rb, &QRadioButton::clicked, this, &TfSelectNew::FirstRadioClicked);
    connect(cmdNext1, &TfrmTlac::Click, this, &TfSelectNew::cmdNext1Click);
    connect(cmdStorno, &TfrmTlac::Click, this, &TfSelectNew::cmdStornoClick);

    auto grid = [](QVBoxLayout* into) {
        auto* g = new QGridLayout;
        g->setHorizontalSpacing(10);
        // Column 1 stretches, so the fields take the width and the labels stay narrow.
        g->setColumnStretch(1, 1);
        into->addLayout(g);
        return g;
    };
    auto label = [](const QString& text, QWidget* parent) { return new QLabel(text, parent); };

    // COM page.
    pnlCom = makePage("pnlCom", QStringLiteral("Připojit Ralvo přes sériovou linku nebo virtuální COM port"),
                      body, buttons);
    {
        QGridLayout* g = grid(body);
        cpCOMPort = named(new TAfPortComboBox(pnlCom), "cpCOMPort");
        cpCOMPort->SetMaxComPorts(255);
        cbBaudrate = named(new QComboBox(pnlCom), "cbBaudrate");
        cbBaudrate->setEditable(true);
        // Typed rates are not added to the list; ConnectCom parses currentText, so a rate outside
        // the list still works.
        cbBaudrate->setInsertPolicy(QComboBox::NoInsert);
        cbBaudrate->addItem(kSearchItem);
        // Ascending order; SearchBaudRate walks from the last item, so 230400 is tried first and
        // 110 last.
        for (int rate : {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 230400})
            cbBaudrate->addItem(QString::number(rate));
        cbBaudrate->setCurrentIndex(0);
        txtCOMAddres = named(new QLineEdit(QStringLiteral("FEh"), pnlCom), "txtCOMAddres");
        txtCOMAddres->setToolTip(QStringLiteral("FEh = univerzální adresa"));
        g->addWidget(label(QStringLiteral("Port:"), pnlCom), 0, 0);
        g->addWidget(cpCOMPort, 0, 1);
        g->addWidget(label(QStringLiteral("Rychlost:"), pnlCom), 1, 0);
        g->addWidget(cbBaudrate, 1, 1);
        g->addWidget(label(QStringLiteral("Adresa:"), pnlCom), 2, 0);
        g->addWidget(txtCOMAddres, 2, 1);
    }
    tlComConn = Button(QStringLiteral("Připojit"), "tlComConn", pnlCom);
    tlComBack = Button(QStringLiteral("< Zpět"), "tlComBack", pnlCom);
    buttons->addWidget(tlComBack);
    buttons->addWidget(tlComConn);

    // USB page.
    pnlUSB = makePage("pnlUSB", QStringLiteral("Připojit Ralvo přes USB rozhraní"), body, buttons);
    {
        QGridLayout* g = grid(body);
        cbUSBDevice = named(new QComboBox(pnlUSB), "cbUSBDevice");
        txtUSBSerial = named(new QLineEdit(pnlUSB), "txtUSBSerial");
        // The serial comes only from picking a device or from the remembered values, never from
        // typing.
        txtUSBSerial->setReadOnly(true);
        g->addWidget(label(QStringLiteral("Zařízení:"), pnlUSB), 0, 0);
        g->addWidget(cbUSBDevice, 0, 1);
        g->addWidget(label(QStringLiteral("Sériové číslo:"), pnlUSB), 1, 0);
        g->addWidget(txtUSBSerial, 1, 1);
        lblVirtInfo =
            named(new QLabel(QStringLiteral(
                                 "Pokud nebylo zařízení připojené přes USB nalezeno v seznamu a pokud "
                                 "používáte jako ovladače virtuální sériový port, zkuste zařízení vyhledat "
                                 "v záložce \"Připojit přes sériový port\"."),
                             pnlUSB),
                  "lblVirtInfo");
        lblVirtInfo->setWordWrap(true);
        body->addSpacing(10);
        body->addWidget(lblVirtInfo);
        // Picking a device writes its serial into txtUSBSerial, which is what ConnectUSB reads.
        connect(cbUSBDevice, &QComboBox::currentIndexChanged, this, &TfSelectNew::UsbDeviceSelected);
    }
    tlUSBConn = Button(QStringLiteral("Připojit"), "tlUSBConn", pnlUSB);
    tlUSBBack = Button(QStringLiteral("< Zpět"), "tlUSBBack", pnlUSB);
    buttons->addWidget(tlUSBBack);
    buttons->addWidget(tlUSBConn);

    // TCP page.
    pnlTCP = makePage("pnlTCP", QStringLiteral("Připojit Ralvo přes TCP/IP ( jiné než ethernetové)"), body,
                      buttons);
    {
        QGridLayout* g = grid(body);
        txtEthIP = named(new QLineEdit(QStringLiteral("192.168.1.254"), pnlTCP), "txtEthIP");
        seEthPort = named(new QSpinBox(pnlTCP), "seEthPort");
        seEthPort->setRange(0, 65535);
        seEthPort->setValue(10001);
        txtEthAddr = named(new QLineEdit(QStringLiteral("FEh"), pnlTCP), "txtEthAddr");
        txtEthAddr->setToolTip(QStringLiteral("FEh = univerzální adresa"));
        chUDP = named(new QCheckBox(QStringLiteral("Použít protokol UDP"), pnlTCP), "chUDP");
        g->addWidget(label(QStringLiteral("IP adresa:"), pnlTCP), 0, 0);
        g->addWidget(txtEthIP, 0, 1);
        g->addWidget(label(QStringLiteral("Port:"), pnlTCP), 1, 0);
        g->addWidget(seEthPort, 1, 1);
        g->addWidget(label(QStringLiteral("Adresa:"), pnlTCP), 2, 0);
        g->addWidget(txtEthAddr, 2, 1);
        g->addWidget(chUDP, 3, 1);
    }
    tlTCPConn = Button(QStringLiteral("Připojit"), "tlTCPConn", pnlTCP);
    tlTCPBack = Button(QStringLiteral("< Zpět"), "tlTCPBack", pnlTCP);
    buttons->addWidget(tlTCPBack);
    buttons->addWidget(tlTCPConn);

    // Ethernet page.
    pnlEth = makePage("pnlEth", QStringLiteral("Připojit ethernetové Ralvo přes TCP/IP"), body, buttons);
    {
        QGridLayout* g = grid(body);
        rbIP = named(new QRadioButton(QStringLiteral("Vyhledat podle IP adresy"), pnlEth), "rbIP");
        rbIP->setChecked(true);
        txtIP = named(new QLineEdit(QStringLiteral("192.168.1.254"), pnlEth), "txtIP");
        rbMac = named(new QRadioButton(QStringLiteral("Vyhledat podle MAC adresy"), pnlEth), "rbMac");
        txtMac = named(new QLineEdit(QStringLiteral("00-20-4a-"), pnlEth), "txtMac");
        chUDPPort = named(new QCheckBox(QStringLiteral("Vzdálený nast. port"), pnlEth), "chUDPPort");
        seUDPPort = named(new QSpinBox(pnlEth), "seUDPPort");
        seUDPPort->setRange(0, 65535);
        seUDPPort->setValue(30718);
        // Shown only while chUDPPort is checked, through the toggled connection below.
        seUDPPort->hide();
        g->addWidget(rbIP, 0, 0);
        g->addWidget(txtIP, 0, 1);
        g->addWidget(rbMac, 1, 0);
        g->addWidget(txtMac, 1, 1);
        g->addWidget(chUDPPort, 2, 0);
        g->addWidget(seUDPPort, 2, 1);

        auto* adapterRow = new QHBoxLayout;
        lblCurrentAdapter = named(new QLabel(pnlEth), "lblCurrentAdapter");
        cmdSelAdapter = Button(QStringLiteral("▾"), "cmdSelAdapter", pnlEth, 32);
        cmdSelAdapter->SetHint(QStringLiteral("Zvolte síťový adaptér"));
        pmSelAdapt = named(new QMenu(this), "pmSelAdapt");
        QAction* first = pmSelAdapt->addAction(kDefaultAdapter);
        // Data 0 marks the default adapter. RebuildAdapterMenu keeps this first action and
        // replaces all later ones.
        first->setData(0u);
        first->setCheckable(true);
        adapterRow->addWidget(lblCurrentAdapter, 1);
        adapterRow->addWidget(cmdSelAdapter);
        body->addSpacing(8);
        body->addLayout(adapterRow);
        frmTlac7 = Button(QStringLiteral("Nastavit IP &adresu ..."), "frmTlac7", pnlEth, 190);
        body->addSpacing(8);
        body->addWidget(frmTlac7, 0, Qt::AlignLeft);

        // Typing in either field chooses its search.
        connect(txtIP, &QLineEdit::textEdited, this, [this] { rbIP->setChecked(true); });
        connect(txtMac, &QLineEdit::textEdited, this, [this] { rbMac->setChecked(true); });
        connect(chUDPPort, &QCheckBox::toggled, seUDPPort, &QWidget::setVisible);
        connect(cmdSelAdapter, &TfrmTlac::Click, this, &TfSelectNew::cmdSelAdapterClick);
        // Checks the entry whose stored address equals the current adapter; with 0 that is the
        // default entry.
        connect(pmSelAdapt, &QMenu::aboutToShow, this, [this] {
            for (QAction* a : pmSelAdapt->actions())
                a->setChecked(a->data().toUInt() == EthLocalAdapterIP());
        });
        // The chosen address becomes the process-wide local adapter that ConnectEth adds as
        // bindip.
        connect(pmSelAdapt, &QMenu::triggered, this, [this](QAction* a) {
            SetEthLocalAdapterIP(a->data().toUInt());
            ShowAdapterLabel();
        });
        connect(frmTlac7, &TfrmTlac::Click, this, &TfSelectNew::frmTlac7Click);
    }
    tlEthConn = Button(QStringLiteral("Připojit"), "tlEthConn", pnlEth);
    tlEthBack = Button(QStringLiteral("< Zpět"), "tlEthBack", pnlEth);
    buttons->addWidget(tlEthBack);
    buttons->addWidget(tlEthConn);

    // Every page's back button returns to the first page; the fields keep their values.
    for (TfrmTlac* back : {tlComBack, tlUSBBack, tlTCPBack, tlEthBack})
        connect(back, &TfrmTlac::Click, this, &TfSelectNew::BackClick);
    connect(tlComConn, &TfrmTlac::Click, this, &TfSelectNew::tlComConnClick);
    connect(tlUSBConn, &TfrmTlac::Click, this, &TfSelectNew::tlUSBConnClick);
    connect(tlTCPConn, &TfrmTlac::Click, this, &TfSelectNew::tlTCPConnClick);
    connect(tlEthConn, &TfrmTlac::Click, this, &TfSelectNew::tlEthConnClick);

    setMinimumSize(520, 330);
}

// --- pages and keys -------------------------------------------------------------------

QWidget* TfSelectNew::PageWidget(TPage page) const {
    // pgFirst and any unlisted value map to pnlFirst.
    switch (page) {
    case pgCom:
        return pnlCom;
    case pgUSB:
        return pnlUSB;
    case pgTCP:
        return pnlTCP;
    case pgEth:
        return pnlEth;
    default:
        return pnlFirst;
    }
}

// The reverse of PageWidget; any widget other than the four pages counts as pgFirst.
TfSelectNew::TPage TfSelectNew::CurrentPage() const {
    for (TPage p : {pgCom, pgUSB, pgTCP, pgEth})
        if (pnlHolder->currentWidget() == PageWidget(p)) return p;
    return pgFirst;
}

void TfSelectNew::ShowPage(TPage page) {
    pnlHolder->setCurrentWidget(PageWidget(page));
    // The first field of the page takes the keys.
    QWidget* focus = nullptr;
    switch (page) {
    case pgCom:
        focus = cpCOMPort;
        break;
    case pgUSB:
        focus = cbUSBDevice;
        break;
    case pgTCP:
        focus = txtEthIP;
        break;
    case pgEth:
        // The focus follows the chosen search kind, so an IP search starts in txtIP.
        focus = rbMac->isChecked() ? txtMac : txtIP;
        break;
    default:
        // The four buttons share one parent and are auto-exclusive, so at most one is checked.
        // With none checked, the first button gets the focus.
        for (QRadioButton* rb : {rbFirstCom, rbFirstUSB, rbFirstEth, rbFirstTcp})
            if (rb->isChecked()) focus = rb;
        if (!focus) focus = rbFirstCom;
    }
    focus->setFocus();
}

void TfSelectNew::showEvent(QShowEvent* e) {
    // Each showing, including the one exec starts, returns to the first page.
    QDialog::showEvent(e);
    ShowPage(pgFirst);
}

void TfSelectNew::closeEvent(QCloseEvent* e) {
    // The search owns the line until its current rate is done: closing asks it to stop.
    if (searchWindow_) {
        searchWindow_->reject();
        // The dialog stays open and the search loop keeps running; a second close attempt only
        // reaches the early return in reject.
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

void TfSelectNew::FirstRadioClicked() {
    cmdNext1->show();
}

void TfSelectNew::cmdNext1Click() {
    if (rbFirstCom->isChecked()) {
        ShowPage(pgCom);
    } else if (rbFirstUSB->isChecked()) {
        // The device list is rebuilt each time the page opens, so devices plugged in meanwhile
        // appear.
        FillUSBList();
        ShowPage(pgUSB);
    } else if (rbFirstEth->isChecked()) {
        ShowPage(pgEth);
    } else if (rbFirstTcp->isChecked()) {
        ShowPage(pgTCP);
    }
}

void TfSelectNew::cmdStornoClick() {
    // Only a Yes closes the dialog; reject leaves Connected false, so Execute saves nothing.
    if (MsgBox(QStringLiteral("Chcete zrušit připojení Ralva?"), mbYesNo | mbIconQuestion, {}, this) ==
        QMessageBox::Yes)
        reject();
}

void TfSelectNew::BackClick() {
    ShowPage(pgFirst);
}

// Returns true when the key was used: Enter runs the current page's forward action, and Escape
// cancels on the first page or goes back on the others.
bool TfSelectNew::HandleKey(int key) {
    const TPage page = CurrentPage();
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        switch (page) {
        case pgFirst:
            cmdNext1Click();
            break;
        case pgCom:
            tlComConnClick();
            break;
        case pgUSB:
            tlUSBConnClick();
            break;
        case pgTCP:
            tlTCPConnClick();
            break;
        case pgEth:
            tlEthConnClick();
            break;
        }
        return true;
    case Qt::Key_Escape:
        if (page == pgFirst)
            cmdStornoClick();
        else
            BackClick();
        return true;
    default:
        return false;
    }
}

void TfSelectNew::keyPressEvent(QKeyEvent* e) {
    // While a search runs, every key is dropped here.
    if (searchWindow_) return; // the search's own window takes Escape
    // HandleKey gets Enter and Escape before QDialog, whose own Escape would reject the whole
    // dialog.
    if (!HandleKey(e->key())) QDialog::keyPressEvent(e);
}

// Child widgets see key presses before the dialog does, so Enter and Escape are taken here from
// every filtered child. They are swallowed even while the search runs.
bool TfSelectNew::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        const int key = static_cast<QKeyEvent*>(e)->key();
        // Only fields of this window: an open drop-down list keeps its own keys.
        const bool ours = w->window() == this;
        if (ours && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
            if (!searchWindow_) HandleKey(key);
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// --- USB list and adapters ---------------------------------------------------------------

void TfSelectNew::FillUSBList() {
    // A serial number already in the field (remembered, or chosen before) stays
    // and selects its device when that is present.
    const QString kept = txtUSBSerial->text();
    {
        // Clearing and filling fire currentIndexChanged. Blocking it keeps UsbDeviceSelected from
        // overwriting the kept serial with the first device's serial.
        const QSignalBlocker quiet(cbUSBDevice);
        cbUSBDevice->clear();
        const int count = FTDeviceCount();
        for (int i = 0; i < count; ++i) {
            char description[256] = {};
            int length = int(sizeof description);
            // Devices whose description cannot be read are skipped.
            if (!FTDeviceDescription(i, description, length)) continue;
            const QString text = QString::fromLocal8Bit(description);
            // Only descriptions holding "RALVO" in capitals are listed. The item data keeps the
            // device index i used to read its serial.
            if (text.contains(QLatin1String("RALVO"), Qt::CaseSensitive)) cbUSBDevice->addItem(text, i);
        }
        cbUSBDevice->setCurrentIndex(-1);
    }
    if (kept.isEmpty()) {
        // With the signals live again, selecting the first device fills the serial field through
        // UsbDeviceSelected.
        if (cbUSBDevice->count() > 0) cbUSBDevice->setCurrentIndex(0);
        return;
    }
    // When no listed device has the kept serial, nothing is selected and the field keeps that
    // serial, so ConnectUSB still tries it.
    for (int i = 0; i < cbUSBDevice->count(); ++i) {
        char serial[256] = {};
        int length = int(sizeof serial);
        if (FTDeviceSerialNumber(cbUSBDevice->itemData(i).toInt(), serial, length) &&
            QString::fromLocal8Bit(serial) == kept) {
            cbUSBDevice->setCurrentIndex(i);
            return;
        }
    }
}

void TfSelectNew::UsbDeviceSelected(int index) {
    // -1 comes from a cleared or unselected list and changes nothing.
    if (index < 0) return;
    char serial[256] = {};
    int length = int(sizeof serial);
    // A failed read empties the field, and ConnectUSB then refuses to connect.
    txtUSBSerial->setText(FTDeviceSerialNumber(cbUSBDevice->itemData(index).toInt(), serial, length)
                              ? QString::fromLocal8Bit(serial)
                              : QString());
}

void TfSelectNew::ShowAdapterLabel() {
    const uint32_t adapter = EthLocalAdapterIP();
    lblCurrentAdapter->setText(adapter == 0 ? QStringLiteral("Síťový adaptér >")
                                            : IPToStr(adapter) + QStringLiteral(" >"));
}

void TfSelectNew::RebuildAdapterMenu() {
    QList<TIPListEntry> entries;
    TARPManager arp;
    // Lookup errors are not raised; a failure just gives an empty list.
    arp.RaiseErrors = false;
    arp.GetIPList(entries, true);
    const QList<QAction*> items = pmSelAdapt->actions();
    // Index 0 is the default-adapter entry and stays. Later actions are detached and deleted so
    // that entries do not pile up across openings.
    for (int i = 1; i < items.size(); ++i) {
        pmSelAdapt->removeAction(items[i]);
        delete items[i];
    }
    for (const TIPListEntry& e : entries) {
        const uint32_t address = TARPManager::TextToIP(e.Address);
        if (address == 0 || address == 0xFFFFFFFFu) continue;
        QAction* a = pmSelAdapt->addAction(e.AdapterDescription + QStringLiteral(" (") + e.Address +
                                           QStringLiteral(")"));
        a->setData(address);
        a->setCheckable(true);
    }
    // With no adapter found, the setting falls back to the default, and the label gets a leading
    // "!".
    if (entries.isEmpty()) {
        SetEthLocalAdapterIP(0);
        lblCurrentAdapter->setText(QStringLiteral("!Síťový adaptér >"));
    }
}

void TfSelectNew::cmdSelAdapterClick() {
    RebuildAdapterMenu();
    // Opens the menu just below the button's bottom-left corner.
    pmSelAdapt->popup(cmdSelAdapter->mapToGlobal(QPoint(0, cmdSelAdapter->height())));
}

void TfSelectNew::frmTlac7Click() {
    RunIPWizard(this);
}

// --- forward actions ------------------------------------------------------------------------

void TfSelectNew::Forward(TPage page, void (TfSelectNew::*action)()) {
    // Both the page buttons and Enter come through here. The action runs only on its own page and
    // never during a search, so a click from another page is ignored.
    if (searchWindow_ || CurrentPage() != page) return;
    try {
        (this->*action)();
    } catch (const ERalvoError& e) {
        // A failed connect shows its message and leaves the dialog open for another try.
        MsgBox(e.Message(), mbOk | mbIconError, {}, this);
    } catch (const std::exception& e) {
        MsgBox(QString::fromLocal8Bit(e.what()), mbOk | mbIconError, {}, this);
    }
}

void TfSelectNew::tlComConnClick() {
    Forward(pgCom, &TfSelectNew::ConnectCom);
}
void TfSelectNew::tlUSBConnClick() {
    Forward(pgUSB, &TfSelectNew::ConnectUSB);
}
void TfSelectNew::tlTCPConnClick() {
    Forward(pgTCP, &TfSelectNew::ConnectTCP);
}
void TfSelectNew::tlEthConnClick() {
    Forward(pgEth, &TfSelectNew::ConnectEth);
}

bool TfSelectNew::OpenConnAndKeep(const QString& connString, uint8_t address, const QString& spec) {
    const QString previous = main_->CurrentSpec();
    // The spec stays empty while OpenConn runs. It ends as spec after a successful open, or as the
    // previous value after a failure or an exception, which is rethrown for Forward.
    main_->SetCurrentSpec({});
    bool opened = false;
    try {
        opened = main_->OpenConn(connString, address);
    } catch (...) {
        main_->SetCurrentSpec(previous);
        throw;
    }
    main_->SetCurrentSpec(opened ? spec : previous);
    return opened;
}

void TfSelectNew::Succeeded(TPage page) {
    // connectedPage_ tells SaveRecentValues which fields to store; accept ends exec.
    connected_ = true;
    connectedPage_ = page;
    accept();
}

void TfSelectNew::ConnectCom() {
    // A port number, or on this system also a device path.
    const QString port = cpCOMPort->PortText();
    // The port needs text and either a device path or a COM number of at least 1.
    if (port.isEmpty() || (cpCOMPort->DevicePath().isEmpty() && cpCOMPort->ComNumber() < 1))
        throw ERalvoError(QStringLiteral("Neplatný COM port."));
    const uint8_t address = AddressFrom(txtCOMAddres->text());
    uint32_t rate = 0;
    // The search runs only while the search item is selected and its text is untouched; text typed
    // over it is parsed as a rate instead.
    if (cbBaudrate->currentIndex() == 0 && cbBaudrate->currentText() == kSearchItem) {
        rate = SearchBaudRate(port);
        if (rate == 0) {
            // A cancelled search ends silently, without the not-found message.
            if (searchCancelled_) return;
            throw ERalvoError(QStringLiteral("Zařízení nebylo nalezeno."));
        }
    } else {
        int64_t value = 0;
        // Accepts 1 to 4294967295. For example, "0", "-5" or "fast" raise the invalid-rate error.
        if (!DecimalValue(cbBaudrate->currentText(), value) || value <= 0 || value > 0xFFFFFFFFll)
            throw ERalvoError(QStringLiteral("Neplatný baudrate."));
        rate = uint32_t(value);
    }
    // Example: port COM3 at 9600 gives "provider=SERIAL_PORT;comport=COM3;baudrate=9600".
    const QString conn = QStringLiteral("provider=SERIAL_PORT;comport=") + ConnValue(port) +
                         QStringLiteral(";baudrate=") + QString::number(rate);
    if (OpenConnAndKeep(conn, address, WithAddress(conn, address))) Succeeded(pgCom);
}

void TfSelectNew::ConnectUSB() {
    const QString serial = txtUSBSerial->text();
    if (serial.isEmpty()) throw ERalvoError(QStringLiteral("Nebylo vybráno zařízení"));
    const QString conn = QStringLiteral("provider=FTD_USB;serial_number=") + ConnValue(serial);
    // Address 254 means none, so the stored spec gets no RAddr part.
    if (OpenConnAndKeep(conn, 254, QStringLiteral("CONN:") + conn)) Succeeded(pgUSB);
}

void TfSelectNew::ConnectTCP() {
    const QString ip = txtEthIP->text().trimmed();
    if (!TARPManager::IsValidIP(ip)) throw ERalvoError(QStringLiteral("Chybná IP adresa."));
    const uint8_t address = AddressFrom(txtEthAddr->text());
    const QString conn = (chUDP->isChecked() ? QStringLiteral("provider=UDP_CLIENT;host=")
                                             : QStringLiteral("provider=TCP_CLIENT;host=")) +
                         ip + QStringLiteral(";port=") + QString::number(seEthPort->value());
    if (OpenConnAndKeep(conn, address, WithAddress(conn, address))) Succeeded(pgTCP);
}

void TfSelectNew::ConnectEth() {
    QString part, ipText, macText;
    // 0 means no configuration port was chosen; it then stays out of both the spec and the open
    // call.
    const uint16_t port = chUDPPort->isChecked() ? uint16_t(seUDPPort->value()) : 0;
    if (rbMac->isChecked()) {
        uint8_t bytes[6] = {};
        bool ok = false;
        try {
            // The MAC is read as 6 bytes and written back in the form MACBytesToText gives, so the
            // spec holds that form and not the typed one.
            ok = TARPManager::TextToMACBytes(txtMac->text(), bytes, 6);
        } catch (const EConvertError&) {
            ok = false; // a pair that is not hexadecimal
        }
        if (!ok) throw ERalvoError(QStringLiteral("Chybná MAC adresa."));
        macText = TARPManager::MACBytesToText(bytes, 6);
        part = QStringLiteral("mac=") + macText;
    } else {
        ipText = txtIP->text().trimmed();
        if (!TARPManager::IsValidIP(ipText)) throw ERalvoError(QStringLiteral("Chybná IP adresa."));
        part = QStringLiteral("ip=") + ipText;
    }
    // The configuration port goes with either search, so that a saved profile
    // finds the module the same way again.
    if (port != 0) part += QStringLiteral(";port=") + QString::number(port);
    // The adapter appears only in the stored spec, so a profile can restore it later.
    if (const uint32_t adapter = EthLocalAdapterIP(); adapter != 0)
        part += QStringLiteral(";bindip=") + IPToStr(adapter);
    const QString previous = main_->CurrentSpec();
    bool opened = false;
    try {
        // Bind address 0: the adapter chosen here is already the process-wide one.
        opened = main_->OpenEthernet(ipText, macText, 0, port);
    } catch (...) {
        main_->SetCurrentSpec(previous);
        throw;
    }
    main_->SetCurrentSpec(opened ? QStringLiteral("ETH:") + part : previous);
    if (opened) Succeeded(pgEth);
}

// --- baud-rate search ---------------------------------------------------------------------------

uint32_t TfSelectNew::SearchBaudRate(const QString& portText) {
    // Reset for each search; OnCancel sets it, and ConnectCom reads it when no rate is found.
    searchCancelled_ = false;
    const TIntfPtr<TSerialPortInterface> port = New<TSerialPortInterface>(portText);
    port->SetBaudRate(9600);

    // The progress window keeps the dialog's keys away while the line is tried.
    QPointer<TBaudSearchWindow> progress = new TBaudSearchWindow(this);
    searchWindow_ = progress;
    progress->OnCancel = [this] { searchCancelled_ = true; };
    pnlHolder->setEnabled(false);
    progress->show();

    uint32_t found = 0;
    // Walks from the last item down to index 1, skipping the search item, and checks the cancel
    // flag only between rates.
    for (int i = cbBaudrate->count() - 1; i >= 1 && !searchCancelled_; --i) {
        int64_t value = 0;
        // Non-numeric items, such as one typed into the editable field, are skipped.
        if (!DecimalValue(cbBaudrate->itemText(i), value) || value <= 0) continue;
        const uint32_t rate = uint32_t(value);
        cbBaudrate->setCurrentIndex(i);
        // Draws the rate being tried right away, before the nested loop starts.
        cbBaudrate->repaint();
        if (progress && !searchCancelled_)
            progress->lblText->setText(
                QStringLiteral("Zkouším rychlost %1 Bd na portu %2 ...").arg(rate).arg(port->GetName()));
        // One rate on a worker thread, which owns the port until it ends; this
        // thread keeps the windows alive meanwhile.
        bool answered = false;
        QEventLoop loop;
        // The worker is the only user of the port until it ends. answered is written there and
        // read here only after join.
        std::thread worker([&port, rate, &answered, &loop] {
            try {
                port->SetBaudRate(rate);
                if (port->Open()) {
                    QByteArray answer;
                    // The waiting is governed by the predicate, which tests whether FrameSizeAt
                    // gives 0 for the bytes received so far.
                    port->SendAndWait(kIdentify, g_DefaultAnswerTimeout, answer, [](const QByteArray& soFar) {
                        return FrameSizeAt(soFar.constData(), soFar.size()) == 0;
                    });
                    const qsizetype size = FrameSizeAt(answer.constData(), answer.size());
                    // A rate counts only when a whole frame arrived and ValidateFrame returns 0
                    // for it.
                    answered = size > 0 && ValidateFrame(answer.constData(), size) == 0;
                }
            } catch (const std::exception&) {
                answered = false; // a line that fails at this rate is a rate without a module
            }
            try {
                if (port->GetActive()) port->Close();
            } catch (const std::exception&) {
            }
            // A queued quit is posted even when the worker ends before loop.exec starts, and it
            // takes effect as soon as the loop runs.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        // The nested loop keeps the windows painting and the cancel button working while the
        // worker waits.
        loop.exec();
        worker.join();
        if (answered) {
            found = rate;
            break;
        }
    }
    if (port->GetActive()) port->Close();
    pnlHolder->setEnabled(true);
    // Cleared before deleting the window, so keys and closing work again and closeEvent no longer
    // calls into it.
    searchWindow_ = nullptr;
    delete progress.data();
    // With no rate found, the list shows the search item again.
    if (found == 0) cbBaudrate->setCurrentIndex(0);
    return found;
}

// --- remembered values -------------------------------------------------------------------------

void TfSelectNew::LoadRecentValues() {
    const QDomElement recent = SettingsElement(QStringLiteral("recentvalues"));
    // Without stored values, all fields keep their defaults.
    if (recent.isNull()) return;
    const QString last = recent.attribute(QStringLiteral("lastsel"));
    const struct {
        const char* key;
        QRadioButton* rb;
    } firsts[] = {{"com", rbFirstCom}, {"usb", rbFirstUSB}, {"tcp", rbFirstTcp}, {"eth", rbFirstEth}};
    for (const auto& f : firsts)
        if (last == QLatin1String(f.key)) {
            f.rb->setChecked(true);
            FirstRadioClicked();
        }

    int64_t n = 0;
    if (const QDomElement com = FindChildElement(recent, QStringLiteral("com")); !com.isNull()) {
        const QString port = com.attribute(QStringLiteral("comport")).trimmed();
        // Numeric text gives a COM number from 1 to 65535. Text with "/" is a device path, and any
        // other text is ignored.
        if (DecimalValue(port, n)) {
            if (n > 0 && n <= 0xFFFF) cpCOMPort->SetComNumber(uint16_t(n));
        } else if (port.contains(QLatin1Char('/'))) {
            cpCOMPort->SetDevicePath(port); // a device outside the COM numbering
        }
        const QString baud = com.attribute(QStringLiteral("baudrate"));
        if (!baud.isEmpty() && DecimalValue(baud, n)) {
            // Only a rate already in the list is selected; anything else leaves the search item in
            // place.
            const int at = cbBaudrate->findText(baud, Qt::MatchExactly);
            if (at >= 0) cbBaudrate->setCurrentIndex(at);
        }
        const QString addr = com.attribute(QStringLiteral("addr"));
        if (!addr.isEmpty()) txtCOMAddres->setText(addr);
    }
    if (const QDomElement usb = FindChildElement(recent, QStringLiteral("usb")); !usb.isNull()) {
        const QString serial = usb.attribute(QStringLiteral("serial"));
        if (!serial.isEmpty()) txtUSBSerial->setText(serial);
    }
    if (const QDomElement tcp = FindChildElement(recent, QStringLiteral("tcp")); !tcp.isNull()) {
        const QString ip = tcp.attribute(QStringLiteral("ip"));
        if (!ip.isEmpty()) txtEthIP->setText(ip);
        if (DecimalValue(tcp.attribute(QStringLiteral("port")), n) && n >= 0 && n <= 65535)
            seEthPort->setValue(int(n));
        const QString addr = tcp.attribute(QStringLiteral("addr"));
        if (!addr.isEmpty()) txtEthAddr->setText(addr);
        // UDP stays off unless the attribute exists and reads as true.
        chUDP->setChecked(tcp.hasAttribute(QStringLiteral("udp")) &&
                          VarToBoolDef(tcp.attribute(QStringLiteral("udp")), false));
    }
    if (const QDomElement eth = FindChildElement(recent, QStringLiteral("eth")); !eth.isNull()) {
        const QString ip = eth.attribute(QStringLiteral("ip"));
        if (!ip.isEmpty()) txtIP->setText(ip);
        const QString mac = eth.attribute(QStringLiteral("mac"));
        if (!mac.isEmpty()) txtMac->setText(mac);
        const QString by = eth.attribute(QStringLiteral("lastsel"));
        if (by == QLatin1String("ip")) rbIP->setChecked(true);
        if (by == QLatin1String("mac")) rbMac->setChecked(true);
    }
}

void TfSelectNew::SaveRecentValues() {
    const QDomElement recentConst = SettingsElement(QStringLiteral("recentvalues"), true);
    // Nothing is written unless a connection succeeded.
    if (recentConst.isNull() || !connected_) return;
    // A QDomElement copy shares its node, so attributes set through the copy land in the settings
    // document.
    QDomElement recent = recentConst;
    recent.setAttribute(QStringLiteral("lastsel"), PageKey(connectedPage_));
    QDomElement e = ChildElement(recent, PageKey(connectedPage_));
    switch (connectedPage_) {
    case pgCom:
        e.setAttribute(QStringLiteral("comport"), cpCOMPort->PortText());
        e.setAttribute(QStringLiteral("baudrate"), cbBaudrate->currentText());
        e.setAttribute(QStringLiteral("addr"), txtCOMAddres->text());
        break;
    case pgUSB:
        e.setAttribute(QStringLiteral("serial"), txtUSBSerial->text());
        break;
    case pgTCP:
        e.setAttribute(QStringLiteral("ip"), txtEthIP->text());
        e.setAttribute(QStringLiteral("port"), QString::number(seEthPort->value()));
        e.setAttribute(QStringLiteral("addr"), txtEthAddr->text());
        e.setAttribute(QStringLiteral("udp"), BoolText(chUDP->isChecked()));
        break;
    case pgEth:
        // Only the field of the chosen search is stored, together with which search it was.
        if (rbMac->isChecked()) {
            e.setAttribute(QStringLiteral("lastsel"), QStringLiteral("mac"));
            e.setAttribute(QStringLiteral("mac"), txtMac->text());
        } else {
            e.setAttribute(QStringLiteral("lastsel"), QStringLiteral("ip"));
            e.setAttribute(QStringLiteral("ip"), txtIP->text());
        }
        break;
    default:
        break;
    }
}

// --- running it ------------------------------------------------------------------------------------

bool TfSelectNew::Execute(TfRalvoBMain* main) {
    // The dialog belongs to main and may be destroyed during exec; the QPointer then turns null
    // and the result is false.
    QPointer<TfSelectNew> dlg = new TfSelectNew(main, main);
    dlg->exec();
    if (!dlg) return false;
    const bool connected = dlg->Connected();
    // The values must be saved before the delete, because they are read from the dialog's widgets.
    if (connected) dlg->SaveRecentValues();
    delete dlg.data();
    if (connected) {
        QWidget* owner = DeviceWindow();
        // Profile dialogs are owned by the device window when one exists, otherwise by the main
        // window.
        OfferProfile(main, owner ? owner : main);
    }
    return connected;
}

QString TfSelectNew::UniqueProfileName(const QString& base, const QString& folder) {
    const QDir dir(folder);
    const QString file = ProfileFileName(base);
    // Checks the file name made from base. Example: with "X.rdk" and "X (1).rdk" present, the
    // result is base plus " (2)".
    if (!dir.exists(file + QStringLiteral(".rdk"))) return base;
    int n = 1;
    // The count stops at 10000, and that number is used whether or not its file exists.
    while (n < 10000 && dir.exists(file + QStringLiteral(" (%1).rdk").arg(n)))
        ++n;
    return base + QStringLiteral(" (%1)").arg(n);
}

bool TfSelectNew::AskProfileName(QWidget* owner, const QString& proposal, QString& name) {
    QPointer<QInputDialog> ask = new QInputDialog(owner);
    ask->setObjectName(QStringLiteral("fProfileName"));
    ask->setInputMode(QInputDialog::TextInput);
    ask->setWindowTitle(QStringLiteral("Uložit profil"));
    ask->setLabelText(QStringLiteral("Zadejte název tohoto profilu Ralva"));
    ask->setTextValue(proposal);
    const bool accepted = ask->exec() == QDialog::Accepted;
    // name is set even when the dialog was cancelled; callers must test the returned flag.
    if (!ask) return false; // its owner went away meanwhile
    name = ask->textValue();
    delete ask.data();
    return accepted;
}

void TfSelectNew::OfferProfile(TfRalvoBMain* main, QWidget* owner) {
    // The device window can close while the dialogs below run, and the QPointer then turns null.
    QPointer<TfRalvoB> device = DeviceWindow();
    QString deviceName = device ? device->IdentificationText() : QString();
    if (deviceName.isEmpty())
        deviceName = TfEtherSetup::Current() ? QStringLiteral("Ralvo ETH") : QStringLiteral("Ralvo");
    const QString spec = main->CurrentSpec();
    // Only the part of the identification before the first ";" is used, followed by the spec's
    // description.
    const QString base =
        deviceName.section(QLatin1Char(';'), 0, 0) + QLatin1Char(' ') + DescribeSpec(spec, false);
    const QString folder = ProfilesFolder();
    const QString proposal = UniqueProfileName(base, folder);

    QString name;
    const bool accepted = AskProfileName(owner, proposal, name);

    bool saved = false;
    // No file can be named after nothing; an existing profile is replaced only
    // when the user says so.
    if (accepted && !name.trimmed().isEmpty()) {
        const QString file = QDir(folder).filePath(ProfileFileName(name) + QStringLiteral(".rdk"));
        // Replaces only when no such file exists or the user confirms the overwrite.
        const bool replace = !QFileInfo::exists(file) ||
                             MsgBox(QStringLiteral("Profil ") + name +
                                        QStringLiteral(" již v oblíbených existuje. Chcete ho přepsat?"),
                                    mbYesNo | mbIconQuestion, {}, owner) == QMessageBox::Yes;
        // Uses the full identification text, not the cut first section.
        const QString description = device ? device->IdentificationText() : deviceName;
        if (replace && SaveProfile(file, spec, name, description)) {
            saved = true;
            if (device) {
                TConnectRec rec;
                ParseSpec(spec, rec);
                rec.FileName = file;
                rec.Name = name;
                rec.Description = description;
                // The device takes the saved profile with its file and names, the main window
                // relists the profiles, and then the device is told its profile changed.
                device->Profile() = rec;
                main->ListProfiles();
                device->ProfileChanged();
            }
        } else if (replace) {
            // The error appears only when saving failed, not when the user declined the overwrite.
            MsgBoxError(QStringLiteral("Profil nelze uložit (") + file + QLatin1Char(')'), {}, owner);
        }
    }
    if (!saved && device) {
        // The connection stays with the window as a profile without a file.
        TConnectRec rec;
        ParseSpec(spec, rec);
        device->Profile() = rec;
        device->ProfileChanged();
    }
}
