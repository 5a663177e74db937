/*
 * Runs the program's main window: a list of saved connection profiles, and the paths that turn a
 * profile, a chosen file or a command-line spec into an open device window. OpenSpec splits a spec
 * by its kind. OPEN loads a profile file and swaps in its stored connection definition. ETH goes
 * to OpenEthernet, which finds the module through a TfDataSender, reads its setup records, checks
 * the password, type and mode, and then calls ConnectEthernet. CONN goes straight to OpenConnWith,
 * which hands the transport to OpenDeviceWindow with CheckDevice as the probe. currentSpec_
 * records the spec being opened and is put back when an opening fails. building_, closing_ and
 * startedWithSpec_ decide whether list edits count as renames and whether closing the device
 * window brings the list back or ends the program.
 */
#include "ufRMain.h"

#include "uConnectionString.h"
#include "uFlatButton.h"
#include "u_ARPManager.h"
#include "u_CommFactory.h"
#include "u_DataManager.h"
#include "u_Errors.h"
#include "u_EthDefinition.h"
#include "u_Helpers.h"
#include "u_Pictures.h"
#include "u_RalvoDevice.h"
#include "u_TesselStack.h"
#include "u_UiHelpers.h"
#include "udmDM.h"
#include "ufEtherSetup.h"
#include "ufGlobalSet.h"
#include "ufPasswordInput.h"
#include "ufRInfo.h"
#include "ufRalvo.h"
#include "ufRcvInfoBar.h"
#include "ufSelectNew.h"
#include "uf_DataSender.h"
#include "ufrmTlac.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

namespace {

// kBack fills the form, kBar the heading strip, and kText and kTextDim colour the captions. The
// list's style sheet repeats kText as a literal rgb value.
const QColor kBack(0, 74, 0);
const QColor kBar(25, 103, 21);
const QColor kText(209, 223, 209);
const QColor kTextDim(193, 223, 193);

const QString kUnknownSpec = QStringLiteral("Neznámá specifikace.");
const QString kFileFilter = QStringLiteral("RalvoDesk (*.rdk)");

// What makes an Ethernet module one of ours, and the types this program drives.
constexpr unsigned kRalvoDevidPrefix = 60931; // 0xEE03
// Only these device types take the records-based route in OpenEthernet. Any other recognised type
// is offered as a plain TCP connection after a question.
bool SupportedEthType(unsigned type) {
    return type == 231 || type == 236 || type == 305;
}
// Operating modes of the module's data channel.
constexpr unsigned kModeTcpServer = 0;
// ConnectEthernet picks UDP_CLIENT only for kModeUdp. OpenEthernet reads a module in either mode
// and offers to switch any other mode to kModeTcpServer.
constexpr unsigned kModeUdp = 2;

// A small picture of a module: the list's icon 0.
QIcon ModuleIcon() {
    // A fixed 32×32 pixmap, matching the list's icon size. Four dots alternating blue and green
    // sit above four small rectangles, 5.5 apart.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(96, 159, 85), 1.5));
    p.setBrush(QColor(1, 111, 0));
    p.drawRoundedRect(QRectF(3.5, 7.5, 25, 17), 3, 3);
    for (int i = 0; i < 4; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(i % 2 ? QColor(128, 255, 128) : QColor(115, 170, 253));
        p.drawEllipse(QRectF(7 + i * 5.5, 11, 3.5, 3.5));
        p.setBrush(kText);
        p.drawRect(QRectF(7 + i * 5.5, 18, 3.5, 3));
    }
    return QIcon(pm);
}

// The glyph of the global settings button: a gear.
QIcon GearIcon() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(12, 12);
    QPainterPath gear;
    const int teeth = 8;
    // The outline is 16 straight segments, each spanning π/8, alternating between radius 10.5
    // (tooth tops, even i) and 8 (gaps, odd i). For i=0 the segment runs from -π/16 to +π/16 at
    // radius 10.5, and the step between radii draws each tooth flank.
    for (int i = 0; i < teeth * 2; ++i) {
        const double r = i % 2 ? 8.0 : 10.5;
        const double a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
        const QPointF p0(r * std::cos(a0), r * std::sin(a0)), p1(r * std::cos(a1), r * std::sin(a1));
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    gear.addEllipse(QPointF(0, 0), 3.5, 3.5);
    // With the odd-even rule, the hub circle added inside the outline is left unfilled, which
    // makes the hole.
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(Qt::NoPen);
    p.setBrush(kText);
    p.drawPath(gear);
    return QIcon(pm);
}

// The profile list; tells what to do when it is empty.
class TProfileList : public QListWidget {
public:
    using QListWidget::QListWidget;
    // True while an item's inline editor is open. The Delete key filter uses it so that Delete
    // edits the text instead of removing a profile.
    bool Editing() const { return state() == EditingState; }

protected:
    void paintEvent(QPaintEvent* e) override {
        QListWidget::paintEvent(e);
        // The hint is painted over the viewport, after the normal paint, and only when the list
        // has no items.
        if (count() > 0) return;
        QPainter p(viewport());
        p.setPen(kTextDim);
        p.drawText(
            viewport()->rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap,
            QStringLiteral("Žádné uložené profily.\nPřetáhněte sem soubor profilu (.rdk) nebo otevřete "
                           "jiný přes pravé tlačítko myši."));
    }
};

// Defaults to Verdana, not bold. Each label gets its own font and palette, so the window palette's
// text colour does not reach it.
QLabel* MakeLabel(const QString& text, QWidget* parent, const QColor& colour, int pointSize,
                  bool bold = false, const char* family = "Verdana") {
    auto* l = new QLabel(text, parent);
    QFont f(QString::fromLatin1(family));
    f.setPointSize(pointSize);
    f.setBold(bold);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, colour);
    l->setPalette(pal);
    return l;
}

QString MessageOf(const std::exception& e) {
    // ERalvoError carries its text as a QString, which is taken as it is. Other exceptions only
    // offer what(), decoded from the local 8-bit encoding.
    if (const auto* r = dynamic_cast<const ERalvoError*>(&e)) return r->Message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

// SetDeskMain registers this window last, once the form, the data module and the global settings
// are in place.
TfRalvoBMain::TfRalvoBMain(QWidget* parent) : QWidget(parent) {
    BuildForm();
    lblVersion->setText(QStringLiteral("ver. ") + AppVersionText());
    ProfilesFolder();
    dm_ = new TDM();
    ApplyGlobalSettings();
    setAcceptDrops(true);
    SetDeskMain(this);
}

TfRalvoBMain::~TfRalvoBMain() {
    // Unregisters only when this window is still the registered one.
    if (DeskMain() == this) SetDeskMain(nullptr);
    delete dm_; // writes the settings file
}

void TfRalvoBMain::BuildForm() {
    RegisterFontSubstitutes();
    setObjectName(QStringLiteral("fRalvoBMain"));
    setWindowTitle(QString::fromLatin1(kAppTitle));
    setWindowIcon(ModuleIcon());
    resize(520, 440);
    setMinimumSize(400, 320);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBack);
    pal.setColor(QPalette::WindowText, kText);
    setPalette(pal);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Top: logo, name, version and the global settings button.
    auto* top = new QWidget(this);
    top->setFixedHeight(76);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(10, 6, 10, 6);
    topRow->setSpacing(10);
    auto* logo = new QLabel(top);
    logo->setObjectName(QStringLiteral("Image1"));
    const QPixmap pic = RalvoLogo();
    // Without a logo picture the label stays empty.
    if (!pic.isNull())
        logo->setPixmap(pic.scaled(QSize(96, 60), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    topRow->addWidget(logo);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(MakeLabel(QStringLiteral("R  a  l  v  o"), top, kText, 18, false, "Trebuchet MS"));
    titles->addWidget(MakeLabel(QStringLiteral("Nastavovací a ovládací software"), top, kTextDim, 9));
    // Filled by the constructor once AppVersionText is known.
    lblVersion = MakeLabel(QString(), top, kTextDim, 7);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));
    titles->addWidget(lblVersion);
    topRow->addLayout(titles);
    topRow->addStretch(1);
    cmdGlobalSet = new TfrmTlac(top);
    cmdGlobalSet->setObjectName(QStringLiteral("cmdGlobalSet"));
    cmdGlobalSet->setFixedSize(34, 34);
    cmdGlobalSet->SetHint(QStringLiteral("Obecné nastavení"));
    cmdGlobalSet->SetGlyph(GearIcon());
    topRow->addWidget(cmdGlobalSet, 0, Qt::AlignTop);
    root->addWidget(top);

    auto* heading = MakeLabel(QStringLiteral("Oblíbená připojení"), this, kText, 9, true);
    heading->setObjectName(QStringLiteral("lblProfiles"));
    heading->setAutoFillBackground(true);
    QPalette hp = heading->palette();
    hp.setColor(QPalette::Window, kBar);
    heading->setPalette(hp);
    heading->setContentsMargins(10, 3, 10, 3);
    root->addWidget(heading);

    lvProfiles = new TProfileList(this);
    lvProfiles->setObjectName(QStringLiteral("lvProfiles"));
    lvProfiles->setIconSize(QSize(32, 32));
    lvProfiles->setSpacing(2);
    lvProfiles->setSelectionMode(QAbstractItemView::SingleSelection);
    // Renaming is inline: F2, or a click on an item that is already selected, opens the editor,
    // and itemChanged then renames the file.
    lvProfiles->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    lvProfiles->setContextMenuPolicy(Qt::CustomContextMenu);
    lvProfiles->setAcceptDrops(false); // dropped files go to the window
    lvProfiles->setFrameShape(QFrame::NoFrame);
    QFont lf(QStringLiteral("Verdana"));
    lf.setPointSize(10);
    lvProfiles->setFont(lf);
    lvProfiles->setStyleSheet(QStringLiteral(
        "QListWidget { background: rgb(0,60,0); color: rgb(209,223,209); border: none; padding: 6px; }"
        "QListWidget::item { padding: 3px; }"
        "QListWidget::item:selected { background: rgb(89,183,85); color: white; }"
        "QListWidget QLineEdit { background: white; color: black; }"));
    // The filter turns the Delete key into DeleteSelected; see eventFilter.
    lvProfiles->installEventFilter(this);
    auto* listBox = new QWidget(this);
    auto* listLay = new QVBoxLayout(listBox);
    listLay->setContentsMargins(10, 8, 10, 8);
    listLay->addWidget(lvProfiles);
    root->addWidget(listBox, 1);

    // Bottom: the two green buttons.
    auto* bottom = new QWidget(this);
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(10, 0, 10, 10);
    bottomRow->setSpacing(10);
    bottomRow->addStretch(1);
    cmdCon = new TfrmTlac(bottom);
    cmdCon->setObjectName(QStringLiteral("cmdCon"));
    cmdCon->setFixedSize(143, 36);
    // The button paints its caption as it is; the accelerator is set apart.
    cmdCon->SetCaption(QStringLiteral("Připojit Ralvo"));
    cmdCon->Button->setShortcut(QKeySequence(Qt::ALT | Qt::Key_P));
    frmTlac1 = new TfrmTlac(bottom);
    frmTlac1->setObjectName(QStringLiteral("frmTlac1"));
    frmTlac1->setFixedSize(143, 36);
    frmTlac1->SetCaption(QStringLiteral("Konec"));
    frmTlac1->Button->setShortcut(QKeySequence(Qt::ALT | Qt::Key_K));
    bottomRow->addWidget(cmdCon);
    bottomRow->addWidget(frmTlac1);
    root->addWidget(bottom);

    // The global menu.
    pmGlobal = new QMenu(this);
    pmGlobal->setObjectName(QStringLiteral("pmGlobal"));
    Obecnnastaven1 = pmGlobal->addAction(QStringLiteral("Obecné nastavení ..."));
    Zaslatdotesselterminlu1 = pmGlobal->addAction(QStringLiteral("Zasílat do tessel terminálu"));
    Zaslatdotesselterminlu1->setCheckable(true);
    pmGlobal->addSeparator();
    NastavitTimeout1 = pmGlobal->addAction(QStringLiteral("Nastavit Timeout"));
    ekatceltimeoutnaodpov1 = pmGlobal->addAction(QStringLiteral("Čekat celý timeout na odpověď"));
    ekatceltimeoutnaodpov1->setCheckable(true);
    // The gear button opens pmGlobal as its popup menu.
    cmdGlobalSet->SetPopupMenu(pmGlobal);

    // The list's menu.
    pmList = new QMenu(this);
    pmList->setObjectName(QStringLiteral("pmList"));
    Pripojit1 = pmList->addAction(QStringLiteral("Připojit"));
    Pripojitjine1 = pmList->addAction(QStringLiteral("Připojit jiné ..."));
    pmList->addSeparator();
    Odstranit1 = pmList->addAction(QStringLiteral("Odstranit"));
    Vlastnosti1 = pmList->addAction(QStringLiteral("Vlastnosti"));
    Ulozitkopii1 = pmList->addAction(QStringLiteral("Uložit kopii ..."));
    pmList->addSeparator();
    NastavitTimeout2 = pmList->addAction(QStringLiteral("Nastavit Timeout"));
    ekatceltimeoutnaodpov2 = pmList->addAction(QStringLiteral("Čekat celý timeout na odpověď"));
    ekatceltimeoutnaodpov2->setCheckable(true);

    // Both menus copy the global flags into their checks just before opening, so the two
    // full-timeout checks agree with each other and with the flag. They also refresh which list
    // actions are enabled.
    auto syncChecks = [this] {
        Zaslatdotesselterminlu1->setChecked(g_TrafficLog.load());
        ekatceltimeoutnaodpov1->setChecked(g_FullTimeout.load());
        ekatceltimeoutnaodpov2->setChecked(g_FullTimeout.load());
        UpdateListActions();
    };
    connect(pmGlobal, &QMenu::aboutToShow, this, syncChecks);
    connect(pmList, &QMenu::aboutToShow, this, syncChecks);

    connect(cmdCon, &TfrmTlac::Click, this, &TfRalvoBMain::ConnectSelected);
    connect(frmTlac1, &TfrmTlac::Click, this, &TfRalvoBMain::CloseProgram);
    connect(cmdGlobalSet, &TfrmTlac::Click, this, [this] { ShowGlobalSettings(this); });
    connect(Obecnnastaven1, &QAction::triggered, this, [this] { ShowGlobalSettings(this); });
    // The checkable actions write straight into the atomic global flags.
    connect(Zaslatdotesselterminlu1, &QAction::triggered, this, [](bool on) { g_TrafficLog = on; });
    connect(ekatceltimeoutnaodpov1, &QAction::triggered, this, [](bool on) { g_FullTimeout = on; });
    connect(ekatceltimeoutnaodpov2, &QAction::triggered, this, [](bool on) { g_FullTimeout = on; });
    connect(NastavitTimeout1, &QAction::triggered, this, &TfRalvoBMain::AskTimeout);
    connect(NastavitTimeout2, &QAction::triggered, this, &TfRalvoBMain::AskTimeout);
    connect(Pripojit1, &QAction::triggered, this, &TfRalvoBMain::ConnectSelected);
    connect(Pripojitjine1, &QAction::triggered, this, &TfRalvoBMain::OpenOtherFile);
    connect(Odstranit1, &QAction::triggered, this, &TfRalvoBMain::DeleteSelected);
    connect(Vlastnosti1, &QAction::triggered, this, &TfRalvoBMain::ShowSelectedProperties);
    connect(Ulozitkopii1, &QAction::triggered, this, &TfRalvoBMain::SaveSelectedCopy);

    connect(lvProfiles, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmList->popup(lvProfiles->viewport()->mapToGlobal(pos)); });
    // Double-click or Enter on an item opens the selected profile.
    connect(lvProfiles, &QListWidget::itemActivated, this, [this](QListWidgetItem*) { ConnectSelected(); });
    connect(lvProfiles, &QListWidget::itemSelectionChanged, this, &TfRalvoBMain::UpdateListActions);
    connect(lvProfiles, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        // building_ is set while ListProfiles fills the list, so the setData calls of a rebuild do
        // not count as renames.
        if (building_) return;
        // The path and the new text are copied by value, because the item itself is deleted when
        // the list is rebuilt.
        const QString file = item->data(roleFileName).toString();
        const QString newName = item->text();
        // The editor is still closing: rename (and rebuild the list) afterwards.
        QTimer::singleShot(0, this, [this, file, newName] { RenameProfileEntry(file, newName); });
    });
    UpdateListActions();
}

QListWidgetItem* TfRalvoBMain::Selected() const {
    const QList<QListWidgetItem*> items = lvProfiles->selectedItems();
    // With SingleSelection at most one item is selected, so the first one is the selection.
    return items.isEmpty() ? nullptr : items.first();
}

void TfRalvoBMain::UpdateListActions() {
    // Only commands on an existing profile depend on a selection. Opening another file and the
    // timeout items stay enabled.
    const bool on = Selected() != nullptr;
    Pripojit1->setEnabled(on);
    Odstranit1->setEnabled(on);
    Vlastnosti1->setEnabled(on);
    Ulozitkopii1->setEnabled(on);
}

void TfRalvoBMain::ShowError(const QString& message, const QString& caption) {
    MsgBox(message, mbIconError, caption, this);
}

void TfRalvoBMain::ListProfiles(const QString& folder) {
    // An empty folder argument means the profiles folder.
    const QString dir = folder.isEmpty() ? ProfilesFolder() : folder;
    QListWidgetItem* sel = Selected();
    // The selection is remembered by its displayed name, not its file, and is selected again after
    // the rebuild.
    const QString remembered = sel ? sel->text() : QString();
    building_ = true;
    lvProfiles->clear();
    // A profile whose file name begins with "." (copied in by hand) is listed too.
    const QStringList files =
        QDir(dir).entryList({QStringLiteral("*.rdk")}, QDir::Files | QDir::Hidden | QDir::Readable,
                            QDir::Name | QDir::IgnoreCase);
    QListWidgetItem* again = nullptr;
    const QIcon icon = ModuleIcon();
    for (const QString& f : files) {
        const QString path = QDir(dir).filePath(f);
        QString connDef, name, description;
        if (!LoadProfile(path, connDef, name, description)) continue; // not a profile: skipped silently
        auto* item = new QListWidgetItem(icon, name, lvProfiles);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        item->setData(roleConnDef, connDef);
        item->setData(roleDescription, description);
        item->setData(roleFileName, path);
        // The tooltip shows the description on its own line above the described spec; without a
        // description it shows only the spec.
        item->setToolTip(description.isEmpty()
                             ? DescribeSpec(connDef, true)
                             : description + QLatin1Char('\n') + DescribeSpec(connDef, true));
        // When several profiles share the remembered name, the first one in file-name order is
        // selected.
        if (!again && !remembered.isEmpty() && name == remembered) again = item;
    }
    building_ = false;
    if (again) {
        lvProfiles->setCurrentItem(again);
        lvProfiles->scrollToItem(again);
        lvProfiles->setFocus();
    }
    UpdateListActions();
    // Repaints so that the empty-list hint appears or disappears.
    lvProfiles->viewport()->update();
}

// --- opening ---------------------------------------------------------------------

bool TfRalvoBMain::OpenSpec(const QString& spec, uint8_t defaultAddress) {
    // previous is put back whenever this opening fails or throws, so a failed attempt leaves
    // currentSpec_ as it was.
    const QString previous = currentSpec_;
    try {
        QString kind, rest;
        // SplitSpec yields the kind and the rest: for example, "OPEN:x.rdk" gives kind OPEN and
        // rest x.rdk.
        if (!SplitSpec(spec.trimmed(), kind, rest)) throw ERalvoError(kUnknownSpec);
        TConnectRec profile;
        bool fromFile = false;
        QString openSpec = spec.trimmed();
        if (kind == QLatin1String("OPEN")) {
            const QString file = QFileInfo(rest.trimmed()).absoluteFilePath();
            QString connDef, name, description;
            if (rest.trimmed().isEmpty() || !LoadProfile(file, connDef, name, description))
                throw ERalvoError(kUnknownSpec);
            // The stored definition is split again, so kind and rest now describe the saved
            // connection. An OPEN stored inside a profile reaches the last branch and is rejected.
            if (!SplitSpec(connDef, kind, rest)) throw ERalvoError(kUnknownSpec);
            ParseSpec(connDef, profile);
            profile.FileName = file;
            profile.Name = name;
            profile.Description = description;
            fromFile = true;
            // What the device window saves is the connection, never the file reference.
            openSpec = connDef;
        }
        // rest is read as key=value pairs, looked up by name.
        const TConnectionString pairs(rest);
        currentSpec_ = openSpec;
        bool ok = false;
        if (kind == QLatin1String("ETH")) {
            const QString mac = pairs.GetValue(QStringLiteral("MAC")).toString().trimmed();
            const QString ip = pairs.GetValue(QStringLiteral("IP")).toString().trimmed();
            uint32_t bindIP = 0;
            // A missing or unreadable bindip becomes 0, meaning no binding.
            if (!ParseIPv4Text(pairs.GetValue(QStringLiteral("bindip")).toString().trimmed(), bindIP))
                bindIP = 0;
            bool portOk = false;
            const uint port = pairs.GetValue(QStringLiteral("port")).toString().trimmed().toUInt(&portOk, 10);
            // A missing, non-numeric or out-of-range port becomes 0, which OpenEthernet treats as
            // the default config port; for example, port=70000 gives 0.
            const uint16_t configPort = portOk && port <= 0xFFFF ? uint16_t(port) : 0;
            if (mac.isEmpty() && ip.isEmpty())
                throw ERalvoError(QStringLiteral("Neznámá specifikace ethernetového Ralva"));
            // OpenEthernet has no profile parameter, so the profile travels through
            // openingProfile_. It points to a local and is cleared on every exit from this block.
            openingProfile_ = fromFile ? &profile : nullptr;
            try {
                // A MAC, when given, takes precedence over an IP.
                ok = mac.isEmpty() ? OpenEthernet(ip, {}, bindIP, configPort)
                                   : OpenEthernet({}, mac, bindIP, configPort);
            } catch (...) {
                openingProfile_ = nullptr;
                throw;
            }
            openingProfile_ = nullptr;
        } else if (kind == QLatin1String("CONN")) {
            uint8_t address = defaultAddress;
            const int i = pairs.IndexOfParam(QStringLiteral("RAddr"));
            // A RAddr that does not parse as a byte falls back to defaultAddress.
            if (i >= 0 && !StrToByteEx(pairs.ValueFromIndex(i).toString(), address)) address = defaultAddress;
            ok = OpenConnWith(rest, address, fromFile ? &profile : nullptr);
        } else {
            throw ERalvoError(QStringLiteral("Neznámá specifikace Ralva."));
        }
        if (!ok) currentSpec_ = previous;
        return ok;
    } catch (...) {
        currentSpec_ = previous;
        throw;
    }
}

bool TfRalvoBMain::OpenConn(const QString& connString, uint8_t address) {
    return OpenConnWith(connString, address, nullptr);
}

bool TfRalvoBMain::OpenConn(const QString& connString, std::shared_ptr<TDataManager> records,
                            uint8_t address) {
    return OpenConnWith(connString, address, nullptr, std::move(records));
}

bool TfRalvoBMain::OpenConnWith(const QString& connString, uint8_t address, const TConnectRec* profile,
                                std::shared_ptr<TDataManager> records) {
    // A spec is built only when none is being opened and no records come with the call. For
    // example, "provider=X" with address 5 gives "CONN:provider=X;RAddr=5", while address 0 adds
    // no RAddr.
    if (!records && currentSpec_.isEmpty()) {
        currentSpec_ = QStringLiteral("CONN:") + connString;
        if (address != 0) currentSpec_ += QStringLiteral(";RAddr=") + QString::number(address);
    }
    // The transport is made, opened and checked on the device window's link thread.
    return OpenDeviceWindow(connString, address, profile, std::move(records), &TfRalvoBMain::CheckDevice);
}

// --- Ethernet modules ------------------------------------------------------------

bool TfRalvoBMain::OpenEthernet(const QString& ipText, const QString& macText, uint32_t bindIP,
                                uint16_t port) {
    // The profile is taken and the member cleared at once, so the pointer does not outlive this
    // call.
    const TConnectRec* profile = openingProfile_;
    openingProfile_ = nullptr;

    // Only an address this computer really has can carry the configuration traffic.
    if (bindIP != 0) {
        // The ARP manager reports failure by count instead of an exception. A bindIP not found
        // among the rows leaves the adapter setting untouched.
        TARPManager arp;
        arp.RaiseErrors = false;
        if (arp.GetIPTable() > 0)
            for (const TIPAddrRow& row : arp.IPTable())
                if (row.Addr == bindIP) SetEthLocalAdapterIP(bindIP);
    }

    // An IP spec keeps the port only when it is not 0; a MAC spec never carries one.
    currentSpec_ = !ipText.isEmpty()
                       ? QStringLiteral("ETH:IP=") + ipText +
                             (port != 0 ? QStringLiteral(";port=") + QString::number(port) : QString())
                       : QStringLiteral("ETH:MAC=") + macText;
    SetEthConfigPort(port != 0 ? port : DefaultConfigPort);

    // The address is checked before anything is sent; it has no records to set up.
    QString ip, mac;
    if (!ipText.isEmpty()) {
        uint32_t value = 0;
        if (!ParseIPv4Text(ipText, value)) throw ERalvoError(QStringLiteral("Špatný formát IP adresy"));
        // Both forms are normalised by converting them to their parsed value and back before the
        // search.
        ip = IPToStr(value);
    } else {
        std::array<uint8_t, 6> bytes{};
        if (!ParseMACText(macText, bytes)) throw ERalvoError(QStringLiteral("Špatný formát MAC adresy"));
        mac = MACText(bytes);
    }

    // records is shared: ConnectEthernet passes it on to the device window, and the fallback paths
    // hand it to the Ethernet setup.
    const std::shared_ptr<TDataManager> records(CreateDefinitionManager());
    // The user can close the exchange window at any time, so it is held in a QPointer, and
    // closeSender does nothing once the window is gone.
    QPointer<TfDataSender> sender = new TfDataSender(this, EthConfigPort(), records.get());
    const auto closeSender = [&sender] {
        if (sender) sender->close();
    };
    try {
        sender->show();
        // The loop repeats only after the module was switched to TCP server mode and has
        // restarted; it is then queried again from the start.
        for (;;) {
            // moduleIP starts as the given IP, empty for a MAC search, and QueryEthernet fills it
            // in.
            QString moduleIP = ip;
            if (!QueryEthernet(sender, moduleIP, mac, *records)) {
                closeSender();
                return false;
            }
            const bool recognised =
                records->GetValue(QStringLiteral("SetupRecord4.devid_prefix")).toUInt() == kRalvoDevidPrefix;
            const unsigned type =
                recognised ? records->GetValue(QStringLiteral("SetupRecord4.device_type")).toUInt() : 0;
            const QString password =
                records->GetValue(QStringLiteral("SetupRecord0.telnet_password")).toString();
            // An empty telnet password skips the prompt. Otherwise three wrong entries or a cancel
            // end the opening as declined, not as an error.
            if (!password.isEmpty()) {
                QString entry;
                if (!InputPasswordChecked(QStringLiteral("Zařízení je chráněno heslem"),
                                          QStringLiteral("Zadejte prosím heslo k zařízení"),
                                          QStringLiteral("Nesprávné heslo!"), 3, password, 0, entry, this)) {
                    closeSender();
                    return false;
                }
            }
            if (recognised && SupportedEthType(type)) {
                const unsigned mode = records->GetValue(QStringLiteral("SetupRecord0.mode")).toUInt();
                if (mode == kModeTcpServer || mode == kModeUdp) {
                    closeSender();
                    // The sender window is closed before the device window opens.
                    return ConnectEthernet(moduleIP, records, profile);
                }
                if (MsgBox(
                        QStringLiteral("Zařízení není v režimu TCP server a není možno jej načíst. Chcete ho "
                                       "přenastavit na TCP režim?"),
                        mbYesNo | mbIconQuestion, {}, this) == QMessageBox::Yes) {
                    // The new mode is written with the setup records, and WaitForRestart then
                    // gives the module time to come back before the next query.
                    records->SetValue(QStringLiteral("SetupRecord0.mode"), kModeTcpServer);
                    sender->PrepareTransfer(moduleIP);
                    sender->WriteSetupRecords(true);
                    if (!sender->Cancelled()) WaitForRestart(sender);
                    // The exchange window closed by the user: the opening ends as cancelled.
                    if (!sender || sender->Cancelled()) {
                        closeSender();
                        return false;
                    }
                    continue; // the module as it came back
                }
                closeSender();
                if (MsgBox(QStringLiteral("Chcete nastavit ethernetové parametry Ralva?"),
                           mbYesNo | mbIconQuestion, {}, this) == QMessageBox::Yes)
                    return TfEtherSetup::Execute(records, nullptr, this, false);
                return false;
            }
            const QString question =
                recognised
                    ? QStringLiteral("Toto ethernetové zařízení není podporováno (#") +
                          QString::number(type) + QStringLiteral("). Chcete se ho pokusit připojit?")
                    : QStringLiteral("Toto ethernetové zařízení nebylo rozpoznáno. Je však možné, že se "
                                     "jedná o starší verzi Ralva. Chcete se ho pokusit připojit?");
            closeSender();
            // mbDefButton2 makes No the default answer for a module that is unknown or not
            // supported.
            if (MsgBox(question, mbYesNo | mbIconQuestion | mbDefButton2, {}, this) != QMessageBox::Yes)
                return false;
            // Tried as a plain TCP module: no records go with it.
            const QString connString =
                QStringLiteral("provider=TCP_CLIENT;host=") + moduleIP + QStringLiteral(";port=") +
                QString::number(records->GetValue(QStringLiteral("SetupRecord0.unit_port")).toUInt());
            currentSpec_ = QStringLiteral("CONN:") + connString;
            bool opened = false;
            QString why;
            try {
                // Errors here are caught and folded into one ERalvoError. The outer catch shows it
                // along with the offer to open the Ethernet setup.
                opened = OpenConnWith(connString, 254, profile);
            } catch (const ERalvoError& e) {
                why = e.Message();
            }
            if (!opened)
                throw ERalvoError(QStringLiteral("Nelze navázat spojení se zařízením.") +
                                  (why.isEmpty() ? QString() : QStringLiteral("\r\n") + why));
            return true;
        }
    } catch (const ERalvoError& e) {
        // Parse errors raised before this try escape to the caller. Errors raised after the sender
        // was shown end here, and the sender is closed before the question.
        closeSender();
        if (MsgBox(QStringLiteral("Ralvo nelze připojit (") + e.Message() + QStringLiteral(")") +
                       QStringLiteral("\r\n\r\n") + QStringLiteral("Chcete otevřít ethernetové nastavení?"),
                   mbYesNo | mbIconError, {}, this) == QMessageBox::Yes)
            // The setup stands in for the module's window: the program goes on with it.
            return TfEtherSetup::Execute(records, nullptr, this, false);
        return false;
    }
}

bool TfRalvoBMain::QueryEthernet(TfDataSender* sender, QString& ip, const QString& mac,
                                 TDataManager& records) {
    // problem holds at most one message. A cancel by the user returns false silently, while any
    // problem is shown in the sender window and also returns false.
    QString problem;
    QString moduleMAC = mac;
    if (ip.isEmpty()) {
        QString found;
        sender->SearchByMAC(mac, {}, found);
        if (sender->Cancelled()) return false; // closed by the user: nothing to report
        uint32_t value = 0;
        if (found.isEmpty())
            problem = QStringLiteral("Zařízení nebylo nalezeno");
        else if (!ParseIPv4Text(found, value) || value == 0 || value == 0xFFFFFFFFu)
            problem = QStringLiteral("Chybná IP adresa.");
        else
            ip = IPToStr(value);
    } else {
        QString found;
        sender->SearchByIP(ip, {}, found);
        if (sender->Cancelled()) return false;
        std::array<uint8_t, 6> bytes{};
        if (found.isEmpty())
            problem = QStringLiteral("Zařízení nebylo nalezeno");
        else if (!ParseMACText(found, bytes) || bytes == std::array<uint8_t, 6>{})
            problem = QStringLiteral("Chybná MAC adresa.");
        else
            moduleMAC = MACText(bytes);
    }
    if (problem.isEmpty()) {
        records.SetDeviceIP(ip);
        records.SetDeviceMAC(moduleMAC);
        sender->PrepareTransfer(ip);
        const int loaded = sender->ReadSetupRecords();
        if (sender->Cancelled()) return false;
        // The setup counts as read only when every record arrived. For example, 7 of 8 records is
        // a failure, and so is a module that reports 0 records.
        if (sender->RecordsTotal == 0 || loaded < sender->RecordsTotal) {
            problem = QStringLiteral("Komunikace se zařízením selhala!");
            TARPManager arp;
            arp.RaiseErrors = false;
            // The subnet hint is added only when the module's IP lies outside the local subnets.
            if (!arp.IsLocalSubnet(TARPManager::TextToIP(ip)))
                problem += QStringLiteral("\r\n") +
                           QStringLiteral(
                               "Pravděpodobnou příčinou je nekompatibilní síťové nastavení zařízení (IP: ") +
                           ip + QStringLiteral(")");
        }
    }
    if (problem.isEmpty()) return true;
    TfDataSender::ShowNotice(sender, problem, QStringLiteral("OK"), true, mbIconError, 0);
    return false;
}

void TfRalvoBMain::WaitForRestart(TfDataSender* sender) {
    // The title is saved and restored so the window can go on with its own exchange afterwards.
    const QString title = sender->windowTitle();
    sender->setWindowTitle(QStringLiteral("Inicializace Ralva"));
    sender->SetCaption(QStringLiteral("Čeká se na inicializaci zařízení ..."));
    QPointer<TfDataSender> alive(sender);
    // Each slice lasts 100 ms; with 50 slices, for example, the wait is 5 s. The loop stops early
    // if the window is destroyed.
    for (int i = 0; i < EthRestartSlices && alive; ++i) {
        alive->SetProgress(PercentOf(i, EthRestartSlices));
        // The window stays responsive while the module restarts.
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (alive) alive->setWindowTitle(title);
}

void TfRalvoBMain::WaitForModuleInit(QWidget* owner) {
    // Waits as long as WaitForRestart, but shows the wait in the info bar instead of a sender
    // window, with no progress and no early end.
    TfRcvInfoBar::ShowInfoBar(QStringLiteral("Čeká se na inicializaci zařízení ..."), owner, 0,
                              QStringLiteral("Inicializace Ralva"));
    for (int i = 0; i < EthRestartSlices; ++i) {
        // The windows stay responsive while the module restarts.
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    TfRcvInfoBar::HideInfoBar();
}

bool TfRalvoBMain::ConnectEthernet(const QString& ip, const std::shared_ptr<TDataManager>& records,
                                   const TConnectRec* profile) {
    // Only UDP mode picks UDP_CLIENT; every other mode connects as TCP_CLIENT. For example, UDP
    // mode with unit_port 1000 gives "provider=UDP_CLIENT;host=" + ip + ";port=1000".
    const bool udp = records->GetValue(QStringLiteral("SetupRecord0.mode")).toUInt() == kModeUdp;
    const QString connString =
        (udp ? QStringLiteral("provider=UDP_CLIENT;host=") : QStringLiteral("provider=TCP_CLIENT;host=")) +
        ip + QStringLiteral(";port=") +
        QString::number(records->GetValue(QStringLiteral("SetupRecord0.unit_port")).toUInt());
    bool opened = false;
    QString why;
    try {
        // Unlike the unsupported-module path, the records go on to the device window here.
        opened = OpenConnWith(connString, 254, profile, records);
    } catch (const ERalvoError& e) {
        why = e.Message();
    }
    if (!opened)
        throw ERalvoError(QStringLiteral("Nelze navázat spojení se zařízením.") +
                          (why.isEmpty() ? QString() : QStringLiteral("\r\n") + why));
    return true;
}

bool TfRalvoBMain::CheckDevice(const ICommunicationInterfacePtr& intf, uint8_t address) {
    if (!intf) throw ERalvoError(QStringLiteral("Nelze otevřít komunikaci se zařízením."));
    // An already active transport is used as it is; only an inactive one is opened here.
    if (!intf->GetActive() && !intf->Open()) {
        const QString problem = intf->GetOpenProblem(); // no access to the device: how to get it
        throw ERalvoError(QStringLiteral("Nelze otevřít komunikaci se zařízením.") +
                          (problem.isEmpty() ? QString() : QStringLiteral("\r\n") + problem));
    }
    // A temporary stack holds just this one device, at the given address, for the probe.
    const auto stack = New<TTesselStack>();
    const auto ralvo = New<TRalvo>(address);
    stack->SetCommInterface(intf);
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    // Detached again on every way out; the transport stays open for the device window.
    struct Detach {
        TTesselStack* stack;
        TRalvo* ralvo;
        ~Detach() {
            stack->RemoveDevice(ITesselStackDevicePtr(ralvo));
            ralvo->SetStack(nullptr);
            stack->SetCommInterface(nullptr);
        }
    } detach{stack.get(), ralvo.get()};
    QByteArray type;
    // A readable type is not enough: GetInfo must also succeed, or the device is refused.
    if (ralvo->ReadTypeRaw(type)) {
        TRalvoInfo info;
        if (!ralvo->GetInfo(info))
            throw ERalvoError(QStringLiteral("Zařízení nebylo rozpoznáno jako Ralvo."));
        return true;
    }
    switch (ralvo->GetLastError()) {
    case rrBadAck:
        return true; // it answered: a Ralvo that does not know the instruction
    case rrTimeout:
        throw ERalvoError(QStringLiteral("Zařízení neodpovídá."));
    case rrBadFrame:
        throw ERalvoError(QStringLiteral("Chyba v komunikaci (neznámý protokol)"));
    default:
        throw ERalvoError(QStringLiteral("Chyba v komunikaci."));
    }
}

bool TfRalvoBMain::HandleCommandLine(const QString& spec) {
    try {
        // 254 is passed as the address used when the spec gives no RAddr.
        if (OpenSpec(spec, 254)) {
            startedWithSpec_ = true;
            // On success the main window stays hidden, and startedWithSpec_ makes closing the
            // device window end the program.
            hide();
            return true;
        }
        // Without an error the user declined a question on the way (a password,
        // an unsupported module) or cancelled the exchange: the program goes on
        // with its main window.
        std::fprintf(stderr, "ralvo-desk: no module was opened\n");
        show();
        return true;
    } catch (const std::exception& e) {
        // The message goes to stderr, with CRLF turned into LF, and to a message box captioned
        // with the spec. False tells the caller the spec failed.
        const QString message = MessageOf(e);
        std::fprintf(
            stderr, "ralvo-desk: %s\n",
            QString(message).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).toLocal8Bit().constData());
        MsgBox(message, mbIconError, QStringLiteral("Ralvo Desk - ") + spec, this);
        return false;
    }
}

// --- commands ----------------------------------------------------------------------

void TfRalvoBMain::ConnectSelected() {
    QListWidgetItem* item = Selected();
    // With nothing selected, the button opens the new-connection selection instead.
    if (!item) {
        TfSelectNew::Execute(this);
        return;
    }
    // A selected profile takes the same OPEN path as the command line, by its file name.
    const QString spec = QStringLiteral("OPEN:") + item->data(roleFileName).toString();
    try {
        // The result is ignored, so a declined or cancelled opening shows nothing.
        OpenSpec(spec, 254);
    } catch (const std::exception& e) {
        ShowError(MessageOf(e));
    }
}

void TfRalvoBMain::OpenOtherFile() {
    // A cancelled file dialog returns an empty name and nothing happens.
    const QString file = QFileDialog::getOpenFileName(this, QString(), ProfilesFolder(), kFileFilter);
    if (file.isEmpty()) return;
    try {
        OpenSpec(QStringLiteral("OPEN:") + file, 254);
    } catch (const std::exception& e) {
        ShowError(MessageOf(e));
    }
}

void TfRalvoBMain::DeleteSelected() {
    QListWidgetItem* item = Selected();
    if (!item) return;
    const QString file = item->data(roleFileName).toString();
    if (MsgBox(QStringLiteral("Odstranit připojení ") + item->text() + QStringLiteral("?"),
               mbYesNo | mbIconQuestion, {}, this) != QMessageBox::Yes)
        return;
    QFile f(file);
    // The list is rebuilt whether the removal worked or not.
    if (!f.remove())
        ShowError(QStringLiteral("Profil nelze odstranit (") + f.errorString() + QStringLiteral(")"));
    ListProfiles();
}

void TfRalvoBMain::ShowSelectedProperties() {
    QListWidgetItem* item = Selected();
    if (!item) return;
    // The properties are taken from the item's stored roles, as read at the last rebuild, not from
    // the file.
    ShowProfileInfo(item->text(), item->data(roleDescription).toString(), item->data(roleFileName).toString(),
                    item->data(roleConnDef).toString());
}

void TfRalvoBMain::SaveSelectedCopy() {
    QListWidgetItem* item = Selected();
    if (!item) return;
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(kFileFilter);
    dialog.setDefaultSuffix(QStringLiteral("rdk"));
    // The dialog starts on the profile's own file; CopySelectedTo skips a copy onto that same
    // file.
    dialog.selectFile(item->data(roleFileName).toString());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    CopySelectedTo(dialog.selectedFiles().first());
}

bool TfRalvoBMain::CopySelectedTo(const QString& target) {
    QListWidgetItem* item = Selected();
    if (!item) return false;
    const QString source = item->data(roleFileName).toString();
    // Copying a file onto itself is skipped silently and returns false; paths are compared as
    // absolute paths.
    if (QFileInfo(target).absoluteFilePath() == QFileInfo(source).absoluteFilePath()) return false;
    QString error;
    const bool ok = CopyProfileFile(source, target, error);
    // The list is rebuilt after every attempt, so a copy saved into the profiles folder shows up
    // at once.
    if (!ok) ShowError(error);
    ListProfiles();
    return ok;
}

void TfRalvoBMain::RenameProfileEntry(const QString& fileName, const QString& newName) {
    QString connDef, name, description;
    // A file that is gone, or is no longer a profile, since the edit only refreshes the list.
    if (fileName.isEmpty() || !LoadProfile(fileName, connDef, name, description)) {
        ListProfiles();
        return;
    }
    if (newName.trimmed().isEmpty() || newName == name) {
        ListProfiles(); // the caption returns to the stored name
        return;
    }
    QString error, renamed;
    // RenameProfile may fail with an empty error, which shows nothing. On success, renamed holds
    // the new file path used to find the entry again.
    if (!RenameProfile(fileName, newName, error, &renamed)) {
        if (!error.isEmpty()) ShowError(error);
        ListProfiles();
        return;
    }
    // The renamed entry stays selected.
    ListProfiles();
    for (int i = 0; i < lvProfiles->count(); ++i)
        if (lvProfiles->item(i)->data(roleFileName).toString() == renamed) {
            lvProfiles->setCurrentRow(i);
            break;
        }
}

bool TfRalvoBMain::ImportProfiles(const QStringList& files) {
    bool copied = false;
    QStringList notProfiles;
    for (const QString& file : files) {
        const QFileInfo fi(file);
        // Only existing files with the .rdk suffix, in any letter case, are considered; others are
        // ignored without a message.
        if (fi.suffix().compare(QLatin1String("rdk"), Qt::CaseInsensitive) != 0 || !fi.isFile()) continue;
        // Files already in the profiles folder are skipped, so dropping a listed profile does
        // nothing.
        if (IsInProfilesFolder(fi.absoluteFilePath())) continue;
        QString connDef, name, description;
        // A file that is not a profile would only be skipped in the list; it
        // must not replace a profile of the same name either.
        if (!LoadProfile(fi.absoluteFilePath(), connDef, name, description)) {
            notProfiles << fi.fileName();
            continue;
        }
        const QString target = QDir(ProfilesFolder()).filePath(VisibleFileName(fi.fileName()));
        // An existing target is replaced only after the user answers Yes.
        if (QFileInfo::exists(target) &&
            MsgBox(QStringLiteral("Profil ") + QFileInfo(target).completeBaseName() +
                       QStringLiteral(" již existuje. Chcete ho nahradit?"),
                   mbYesNo | mbIconQuestion, {}, this) != QMessageBox::Yes)
            continue;
        QString error;
        if (CopyProfileFile(fi.absoluteFilePath(), target, error))
            copied = true;
        else
            ShowError(error);
    }
    // All files that are not profiles are reported together in one message after the loop.
    if (!notProfiles.isEmpty())
        ShowError(QStringLiteral("Tyto soubory nejsou profily Ralva a nebyly přidány:\r\n") +
                  notProfiles.join(QStringLiteral("\r\n")));
    // The list is rebuilt only when at least one copy succeeded.
    if (copied) ListProfiles();
    return copied;
}

void TfRalvoBMain::AskTimeout() {
    bool ok = false;
    const QString text = QInputDialog::getText(
        this, QStringLiteral("Timeout"), QStringLiteral("Nastavte Timeout pro odpověď zařízení (ms)."),
        QLineEdit::Normal, QString::number(g_DefaultAnswerTimeout.load()), &ok);
    if (!ok) return;
    bool number = false;
    // For example, " 250 " gives 250 ms, while "abc", "0" or "-5" leave the timeout unchanged.
    const int ms = text.trimmed().toInt(&number, 10);
    // Zero or a negative time would fail every request at once.
    if (number && ms > 0) g_DefaultAnswerTimeout = ms;
}

// --- life cycle ------------------------------------------------------------------------

void TfRalvoBMain::CloseProgram() {
    // closing_ is set first, so DeviceWindowClosed, reached through closing the device window,
    // does not show the list again.
    closing_ = true;
    if (QWidget* d = DeviceWindow(); d && d->isVisible()) d->close();
    close();
}

void TfRalvoBMain::DeviceWindowShown() {
    hide();
    // Once a device window has been shown, closing it ends the program instead of returning to the
    // list.
    closing_ = true;
}

void TfRalvoBMain::DeviceWindowClosed() {
    if (!startedWithSpec_ && !closing_) {
        // Clearing currentSpec_ lets OpenConnWith build a fresh spec on the next opening.
        currentSpec_.clear();
        show();
        raise();
        activateWindow();
        return;
    }
    // The device window is still inside its close handler.
    QTimer::singleShot(0, this, [this] { CloseProgram(); });
}

void TfRalvoBMain::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // The list is reread from disk each time the window appears.
    ListProfiles();
}

void TfRalvoBMain::closeEvent(QCloseEvent* e) {
    closing_ = true;
    // Closing the main window also closes a visible device window, and ProgramEnded is emitted
    // once the close is accepted.
    if (QWidget* d = DeviceWindow(); d && d->isVisible()) d->close();
    e->accept();
    emit ProgramEnded();
}

void TfRalvoBMain::dragEnterEvent(QDragEnterEvent* e) {
    // The drag is accepted when at least one local file ends in .rdk. dropEvent then takes every
    // local file, and ImportProfiles sorts them out.
    if (!e->mimeData()->hasUrls()) return;
    for (const QUrl& url : e->mimeData()->urls())
        if (url.isLocalFile() && url.toLocalFile().endsWith(QLatin1String(".rdk"), Qt::CaseInsensitive)) {
            e->acceptProposedAction();
            return;
        }
}

void TfRalvoBMain::dropEvent(QDropEvent* e) {
    QStringList files;
    for (const QUrl& url : e->mimeData()->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    e->acceptProposedAction();
    // Questions are asked after the drop has finished, not inside the drag loop.
    QTimer::singleShot(0, this, [this, files] { ImportProfiles(files); });
}

bool TfRalvoBMain::eventFilter(QObject* watched, QEvent* e) {
    if (watched == lvProfiles && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        // While an inline editor is open, Delete goes to the editor. Otherwise it deletes the
        // selected profile and the key is consumed.
        if (k->key() == Qt::Key_Delete && !static_cast<TProfileList*>(lvProfiles)->Editing()) {
            DeleteSelected();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}
