/*
 * Builds the module settings dialog. It has two lists of the inputs and outputs with their names,
 * flag icons and counter or output modes, a page for user data, bus address and auto-send, and a
 * speed change for serial modules. ShowSettings creates it and calls Fill, which rebuilds the
 * lists from the panel list and reads user data, address and auto-send in one session Run. It then
 * calls CheckBaudrateButton and exec. Each list's popup menu is prepared on aboutToShow from the
 * selected panel and the session's feature bits. Its actions write to the device through
 * session_.Run and only then update the panel and its row. After every Run the panels are looked
 * up by row again or checked through QPointer, because the list may rebuild them meanwhile.
 */
#include "ufSetup.h"

#include "InputCombo.h"
#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_Language.h"
#include "u_ModuleText.h"
#include "u_Pictures.h"
#include "u_RPanelList.h"
#include "u_RalvoAgreg.h"
#include "u_SerialPortCoreInterface.h"
#include "u_UiHelpers.h"
#include "ufOutputSet.h"
#include "ufrmRPanelBase.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
// The module keeps this many characters of a name.
constexpr int kNameChars = 20;
// Longest user data text, enforced both by the edit and by TextToModuleBytes when saving.
constexpr int kUserDataChars = 16;

// Ends a caption edit of the first column through the dialog, which writes the
// name to the module and says what the row shows afterwards.
class TNameDelegate : public QStyledItemDelegate {
public:
    // `edited` receives the row and the typed text and returns what the row shows afterwards.
    TNameDelegate(QObject* parent, std::function<QString(int row, const QString& text)> edited)
        : QStyledItemDelegate(parent), edited_(std::move(edited)) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        // Only the name column can be edited; the number and mode columns get no editor.
        if (index.column() != 0) return nullptr;
        auto* e = qobject_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
        // A longer name cannot even be typed.
        if (e) e->setMaxLength(kNameChars);
        return e;
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        auto* e = qobject_cast<QLineEdit*>(editor);
        if (!e) return;
        // The model stores the callback's answer, not the typed text, so a refused or shortened
        // name shows what the panel actually holds.
        model->setData(index, edited_(index.row(), e->text()), Qt::DisplayRole);
    }

private:
    std::function<QString(int, const QString&)> edited_;
};

// The user data answer is a 0x00, the text, and a closing 0x00 when it is short.
QString UserDataText(const QByteArray& data) {
    // For example 00 'A' 'B' 00 'x' gives "AB". Without a leading 0x00 the text starts at the
    // first byte, and without a closing 0x00 every byte counts.
    QByteArray d = data;
    if (d.startsWith('\0')) d.remove(0, 1);
    const qsizetype end = d.indexOf('\0');
    if (end >= 0) d.truncate(end);
    return ModuleBytesToText(d);
}

// A bus address as users type it (31h, $31, 0x31, 49); a number that does not
// fit into a byte is refused rather than cut to its low bits.
bool ParseAddress(const QString& text, uint8_t& address) {
    // A longer text such as 300 must also read as 0..255 through StrToIntEx, so it fails here even
    // when the byte parse accepted it.
    if (!StrToByteEx(text, address)) return false;
    if (text.trimmed().size() == 1) return true; // one character stands for its code
    int64_t full = 0;
    return StrToIntEx(text, full) && full >= 0 && full <= 255;
}

// Fills the "%d" places of a looked-up text in order; the text itself is never
// used as a format, so a language document cannot break the call.
QString FillNumbers(QString text, std::initializer_list<int> numbers) {
    // For example "z %d na %d" with {9600, 19200} gives "z 9600 na 19200". `from` moves past the
    // inserted digits. Surplus numbers are dropped, and places without a number stay "%d".
    qsizetype from = 0;
    for (int n : numbers) {
        const qsizetype at = text.indexOf(QStringLiteral("%d"), from);
        if (at < 0) break;
        const QString s = QString::number(n);
        text.replace(at, 2, s);
        from = at + s.size();
    }
    return text;
}

// `what` went wrong, followed by the module's reason (a refusal's acknowledge, a timeout, ...).
// reason: the device's last error text, taken where the device lives.
QString Refusal(const QString& what, const QString& reason) {
    // The reason goes on a new line after a CRLF; an empty reason leaves just `what`.
    return reason.isEmpty() ? what : what + QStringLiteral("\r\n") + reason;
}

// Picture index for PointFlagImage: 2 hidden, 1 inverted, 0 plain. Hidden wins, which matches the
// single kind value WriteKind sends (2, 1 or 0).
int FlagOf(const TfrmRPanelBase* p) {
    return p->Hidden() ? 2 : p->Inverted() ? 1 : 0;
}

QTreeWidget* MakeList(QWidget* page, const char* name, const QString& first, const QString& third) {
    // One flat list per page with three columns: name, 1-based number, then counter or output
    // mode. The page's layout makes it fill the page.
    auto* lw = new QTreeWidget(page);
    lw->setObjectName(QString::fromLatin1(name));
    lw->setColumnCount(3);
    lw->setHeaderLabels({first, QStringLiteral("Č."), third});
    lw->setColumnWidth(0, 100);
    lw->setColumnWidth(1, 40);
    lw->setColumnWidth(2, 100);
    lw->setRootIsDecorated(false);
    lw->setItemsExpandable(false);
    lw->setUniformRowHeights(true);
    lw->setSelectionMode(QAbstractItemView::SingleSelection);
    lw->setSelectionBehavior(QAbstractItemView::SelectRows);
    lw->setAllColumnsShowFocus(true);
    // A custom context menu lets the dialog's own popup menus take right clicks.
    lw->setContextMenuPolicy(Qt::CustomContextMenu);
    lw->setIconSize(QSize(16, 16));
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(4, 4, 4, 4);
    lay->addWidget(lw);
    return lw;
}
} // namespace

TfSettings::TfSettings(TSessionAccess session, QWidget* owner)
    : QDialog(owner), session_(std::move(session)) {
    setObjectName(QStringLiteral("fSettings"));
    setWindowTitle(QStringLiteral("Nastavení Ralva"));
    setSizeGripEnabled(true);
    resize(473, 351);

    pcPages = new QTabWidget(this);
    pcPages->setObjectName(QStringLiteral("pcPages"));
    auto* tsInputs = new QWidget;
    tsInputs->setObjectName(QStringLiteral("tsInputs"));
    lwInput = MakeList(tsInputs, "lwInput", QStringLiteral("Vstup"), QStringLiteral("Čítač"));
    pcPages->addTab(tsInputs, QStringLiteral("Vstupy"));
    auto* tsOutputs = new QWidget;
    tsOutputs->setObjectName(QStringLiteral("tsOutputs"));
    lwOutput = MakeList(tsOutputs, "lwOutput", QStringLiteral("Výstup"), QStringLiteral("Režim"));
    pcPages->addTab(tsOutputs, QStringLiteral("Výstupy"));

    auto* tsOther = new QWidget;
    tsOther->setObjectName(QStringLiteral("tsOther"));
    // The filter recentres pnlOther whenever this page is resized; see eventFilter.
    tsOther->installEventFilter(this);
    pnlOther = new QWidget(tsOther);
    pnlOther->setObjectName(QStringLiteral("pnlOther"));
    pnlOther->resize(300, 262);
    auto* gbUser = new QGroupBox(QStringLiteral("Uživatelská data"), pnlOther);
    gbUser->setGeometry(0, 0, 300, 58);
    txtUserData = new QLineEdit(gbUser);
    txtUserData->setObjectName(QStringLiteral("txtUserData"));
    txtUserData->setGeometry(12, 24, 276, 24);
    txtUserData->setMaxLength(kUserDataChars);
    auto* gbAddr = new QGroupBox(QStringLiteral(" Adresa "), pnlOther);
    gbAddr->setGeometry(0, 66, 300, 58);
    // Placeholder only; Fill replaces it with the address read from the module, or clears it.
    txtAddr = new QLineEdit(QStringLiteral("31h"), gbAddr);
    txtAddr->setObjectName(QStringLiteral("txtAddr"));
    txtAddr->setGeometry(12, 24, 90, 24);
    auto* gbAuto = new QGroupBox(QStringLiteral(" Samovolné vysílání "), pnlOther);
    gbAuto->setGeometry(0, 132, 300, 54);
    chAutoNot = new QCheckBox(QStringLiteral("Povolit samovolné vysílání"), gbAuto);
    chAutoNot->setObjectName(QStringLiteral("chAutoNot"));
    chAutoNot->setGeometry(12, 24, 276, 22);
    cmdSave = new QPushButton(QStringLiteral("Uložit nastavení"), pnlOther);
    cmdSave->setObjectName(QStringLiteral("cmdSave"));
    cmdSave->setGeometry(75, 196, 150, 28);
    cmdBaudrate = new QPushButton(QStringLiteral("Změnit komunikační rychlost ..."), pnlOther);
    cmdBaudrate->setObjectName(QStringLiteral("cmdBaudrate"));
    cmdBaudrate->setGeometry(40, 232, 220, 28);
    // Only CheckBaudrateButton shows it.
    cmdBaudrate->hide();
    pcPages->addTab(tsOther, QStringLiteral("Ostatní"));

    cmdClose = new QPushButton(QStringLiteral("Zavřít"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    cmdClose->setMinimumWidth(90);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(8, 8, 8, 8);
    lay->addWidget(pcPages, 1);
    lay->addWidget(cmdClose, 0, Qt::AlignHCenter);

    // Input popup menu.
    pmInputs = new QMenu(this);
    pmInputs->setObjectName(QStringLiteral("pmInputs"));
    miConfigInput = pmInputs->addAction(QStringLiteral("Konfigurovat vstup ..."));
    // Never shown; the output modes submenu below is hidden the same way.
    miConfigInput->setVisible(false);
    miRenameInput = pmInputs->addAction(QStringLiteral("Přejmenovat"));
    miHideInput = pmInputs->addAction(QStringLiteral("Schovat"));
    miHideInput->setCheckable(true);
    miInvertInput = pmInputs->addAction(QStringLiteral("Invertovat zobrazení"));
    miInvertInput->setCheckable(true);
    pmInputs->addSeparator();
    miCounter = pmInputs->addMenu(QStringLiteral("Čítač"));
    miCounter->setObjectName(QStringLiteral("miCounter"));
    miCounterOff = miCounter->addAction(QStringLiteral("Vypnuto"));
    miCounterRising = miCounter->addAction(QStringLiteral("Náběžná hrana"));
    miCounterFalling = miCounter->addAction(QStringLiteral("Sestupná hrana"));
    miCounterBoth = miCounter->addAction(QStringLiteral("Obě hrany"));
    for (QAction* a : {miCounterOff, miCounterRising, miCounterFalling, miCounterBoth})
        a->setCheckable(true);
    miCounter->addSeparator();
    miCounterReset = miCounter->addAction(QStringLiteral("Vynulovat"));

    // Output popup menu.
    pmOutputs = new QMenu(this);
    pmOutputs->setObjectName(QStringLiteral("pmOutputs"));
    miConfigOutput = pmOutputs->addAction(QStringLiteral("Konfigurovat výstup ..."));
    miRenameOutput = pmOutputs->addAction(QStringLiteral("Přejmenovat"));
    miHideOutput = pmOutputs->addAction(QStringLiteral("Schovat"));
    miHideOutput->setCheckable(true);
    miInvertOutput = pmOutputs->addAction(QStringLiteral("Invertovat zobrazení"));
    miInvertOutput->setCheckable(true);
    miOutputModes = pmOutputs->addMenu(QStringLiteral("Režim výstupu"));
    miOutputModes->menuAction()->setVisible(false);

    // The menus are set up from the selection just before they appear, not whenever the selection
    // changes.
    connect(pmInputs, &QMenu::aboutToShow, this, &TfSettings::PrepareInputMenu);
    connect(pmOutputs, &QMenu::aboutToShow, this, &TfSettings::PrepareOutputMenu);
    connect(lwInput, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { pmInputs->popup(lwInput->viewport()->mapToGlobal(p)); });
    connect(lwOutput, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { pmOutputs->popup(lwOutput->viewport()->mapToGlobal(p)); });
    // Double-clicking an input opens its menu at the mouse; double-clicking an output opens the
    // output dialog directly.
    connect(lwInput, &QTreeWidget::itemDoubleClicked, this, [this] { pmInputs->popup(QCursor::pos()); });
    connect(lwOutput, &QTreeWidget::itemDoubleClicked, this, [this] { ConfigureOutput(); });
    // The delegates are children of their lists and send every finished name edit to NameEdited
    // with the list's kind.
    lwInput->setItemDelegate(
        new TNameDelegate(lwInput, [this](int row, const QString& s) { return NameEdited(false, row, s); }));
    lwOutput->setItemDelegate(
        new TNameDelegate(lwOutput, [this](int row, const QString& s) { return NameEdited(true, row, s); }));

    connect(miRenameInput, &QAction::triggered, this, [this] {
        // The edit starts only when a row is current and PrepareInputMenu enabled the action for
        // it.
        if (QTreeWidgetItem* it = lwInput->currentItem(); it && miRenameInput->isEnabled())
            lwInput->editItem(it, 0);
    });
    connect(miRenameOutput, &QAction::triggered, this, [this] {
        if (QTreeWidgetItem* it = lwOutput->currentItem(); it && miRenameOutput->isEnabled())
            lwOutput->editItem(it, 0);
    });
    connect(miHideInput, &QAction::triggered, this, [this] { ToggleHidden(false); });
    connect(miHideOutput, &QAction::triggered, this, [this] { ToggleHidden(true); });
    connect(miInvertInput, &QAction::triggered, this, [this] { ToggleInverted(false); });
    connect(miInvertOutput, &QAction::triggered, this, [this] { ToggleInverted(true); });
    connect(miCounterOff, &QAction::triggered, this, [this] { SetCounterMode(0); });
    connect(miCounterRising, &QAction::triggered, this, [this] { SetCounterMode(1); });
    connect(miCounterFalling, &QAction::triggered, this, [this] { SetCounterMode(2); });
    connect(miCounterBoth, &QAction::triggered, this, [this] { SetCounterMode(3); });
    connect(miCounterReset, &QAction::triggered, this, [this] { ResetCounter(); });
    connect(miConfigOutput, &QAction::triggered, this, [this] { ConfigureOutput(); });
    connect(cmdSave, &QPushButton::clicked, this, &TfSettings::cmdSaveClick);
    connect(cmdBaudrate, &QPushButton::clicked, this, &TfSettings::cmdBaudrateClick);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::accept);
}

// Same order as the counter menu: 0 off, 1 rising, 2 falling, 3 both; any other value gives an
// empty text.
QString TfSettings::CounterModeText(uint8_t mode) {
    switch (mode) {
    case 0:
        return QStringLiteral("Bez čítače");
    case 1:
        return QStringLiteral("Náběžná hrana");
    case 2:
        return QStringLiteral("Sestupná hrana");
    case 3:
        return QStringLiteral("Obě hrany");
    default:
        return {};
    }
}

// A nonzero first byte means the module drives the output, shown as thermostat when the second
// byte is 1. Otherwise the second byte gives manual (0) or a pulse (2 or 3). TfOutputSet writes
// {1, 1, F1, F2} for the thermostat and {0, code, 0, 0} otherwise.
QString TfSettings::OutputConfigText(const uint8_t config[4]) {
    if (config[0] != 0)
        return config[1] == 1 ? QStringLiteral("Hlídání teploty") : QStringLiteral("Automatický");
    switch (config[1]) {
    case 0:
        return QStringLiteral("Manuální");
    case 2:
        return QStringLiteral("Kladný puls");
    case 3:
        return QStringLiteral("Záporný puls");
    default:
        return {};
    }
}

TRPanelList* TfSettings::Panels() const {
    return session_.Panels;
}

TfrmRPanelBase* TfSettings::InputPanel(int row) const {
    TRPanelList* l = Panels();
    // A negative row, such as SelectedRow's −1, gives nullptr without asking the list.
    return l && row >= 0 ? l->Input(row) : nullptr;
}

TfrmRPanelBase* TfSettings::OutputPanel(int row) const {
    TRPanelList* l = Panels();
    return l && row >= 0 ? l->Output(row) : nullptr;
}

int TfSettings::SelectedRow(QTreeWidget* list) const {
    QTreeWidgetItem* it = list->currentItem();
    // A current item that is not selected counts as no selection, so a menu opened over empty
    // space acts on nothing.
    return it && it->isSelected() ? list->indexOfTopLevelItem(it) : -1;
}

void TfSettings::FillRow(QTreeWidgetItem* item, TfrmRPanelBase* panel) {
    item->setText(0, panel->GetCaption());
    item->setIcon(0, QIcon(PointFlagImage(FlagOf(panel))));
    // Panels count from 0; the list shows the 1-based number the device uses.
    item->setText(1, QString::number(panel->Index() + 1));
    // A panel whose Kind() is 1 shows its output configuration; any other kind shows its counter
    // mode.
    item->setText(2, panel->Kind() == 1 ? OutputConfigText(panel->OutputConfig().data())
                                        : CounterModeText(panel->CounterMode()));
}

void TfSettings::Fill() {
    // Rebuilt from scratch on each call, so row i always matches panel i.
    lwInput->clear();
    lwOutput->clear();
    const uint8_t f = session_.Features();
    const bool inputNames = f & TRalvoAgreg::ffInputNames;
    const bool outputNames = f & TRalvoAgreg::ffOutputNames;
    const auto triggers = QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed;
    // Names can be edited only when the module supports them; both the item flag and the triggers
    // must allow it.
    lwInput->setEditTriggers(inputNames ? triggers : QAbstractItemView::NoEditTriggers);
    lwOutput->setEditTriggers(outputNames ? triggers : QAbstractItemView::NoEditTriggers);
    if (TRPanelList* l = Panels()) {
        for (int i = 0; i < l->InputCount(); ++i) {
            auto* it = new QTreeWidgetItem(lwInput);
            if (inputNames) it->setFlags(it->flags() | Qt::ItemIsEditable);
            FillRow(it, l->Input(i));
        }
        for (int i = 0; i < l->OutputCount(); ++i) {
            auto* it = new QTreeWidgetItem(lwOutput);
            if (outputNames) it->setFlags(it->flags() | Qt::ItemIsEditable);
            FillRow(it, l->Output(i));
        }
    }

    QByteArray data;
    uint8_t address = 0;
    bool userOk = false, addrOk = false, autoSend = false, autoOk = false;
    // All three reads happen in one Run. Each one that fails disables its control, and
    // SaveSettings writes only enabled controls.
    session_.Run([&](TRalvoAgreg& s) {
        const IRalvoPtr dev = s.Device();
        if (!dev) return;
        userOk = dev->ReadUserData(data);
        addrOk = dev->ReadAddress(address);
        autoOk = dev->ReadAutoSendRaw(autoSend);
    });
    txtUserData->setEnabled(userOk);
    txtUserData->setText(userOk ? UserDataText(data) : QString());

    txtAddr->setEnabled(addrOk);
    // For example address 49 shows as "31h", a notation ParseAddress accepts back.
    txtAddr->setText(addrOk ? QStringLiteral("%1").arg(address, 2, 16, QLatin1Char('0')).toUpper() +
                                  QLatin1Char('h')
                            : QString());
    // Kept for SaveSettings, which skips an unchanged address and asks before a universal one; it
    // stays 0 when the read failed.
    address_ = address;

    chAutoNot->setEnabled(autoOk);
    chAutoNot->setChecked(autoOk && autoSend);
}

void TfSettings::CheckBaudrateButton() {
    bool serialModuleOnSerialLine = false;
    session_.Run([&](TRalvoAgreg& s) {
        const IRalvoPtr dev = s.Device();
        TRalvoInfo info;
        // Only the RS variant, reached over a transport that offers ISerialPortInterface, gets the
        // button. Once shown it stays.
        if (!dev || !dev->GetInfo(info) || info.variant != QStringLiteral("RS")) return;
        serialModuleOnSerialLine = bool(QueryIntf<ISerialPortInterface>(s.Transport()));
    });
    if (serialModuleOnSerialLine) cmdBaudrate->show();
}

void TfSettings::PrepareInputMenu() {
    const uint8_t f = session_.Features();
    TfrmRPanelBase* p = InputPanel(SelectedRow(lwInput));
    // Hiding, inverting and renaming all rewrite the name record, so each needs name support.
    const bool names = p && (f & TRalvoAgreg::ffInputNames);
    miHideInput->setEnabled(names);
    miInvertInput->setEnabled(names);
    miRenameInput->setEnabled(names);
    miCounter->setEnabled(p && (f & TRalvoAgreg::ffCounters));
    miHideInput->setChecked(p && p->Hidden());
    // The kind byte holds one flag, so while hidden the inversion shows unchecked and is disabled.
    miInvertInput->setChecked(p && p->Inverted() && !p->Hidden());
    if (miHideInput->isChecked()) miInvertInput->setEnabled(false);
    // Without a panel, -1 leaves all four counter modes unchecked.
    const int mode = p ? p->CounterMode() : -1;
    miCounterOff->setChecked(mode == 0);
    miCounterRising->setChecked(mode == 1);
    miCounterFalling->setChecked(mode == 2);
    miCounterBoth->setChecked(mode == 3);
}

void TfSettings::PrepareOutputMenu() {
    const uint8_t f = session_.Features();
    TfrmRPanelBase* p = OutputPanel(SelectedRow(lwOutput));
    const bool names = p && (f & TRalvoAgreg::ffOutputNames);
    miHideOutput->setEnabled(names);
    miInvertOutput->setEnabled(names);
    miRenameOutput->setEnabled(names);
    // ConfigureOutput checks ffOutputModes again, because a double click bypasses this menu.
    miConfigOutput->setEnabled(p && (f & TRalvoAgreg::ffOutputModes));
    miHideOutput->setChecked(p && p->Hidden());
    miInvertOutput->setChecked(p && p->Inverted() && !p->Hidden());
    if (miHideOutput->isChecked()) miInvertOutput->setEnabled(false);
}

QString TfSettings::NameEdited(bool output, int row, const QString& text) {
    TfrmRPanelBase* p = output ? OutputPanel(row) : InputPanel(row);
    if (!p) return text;
    const uint8_t feature = output ? TRalvoAgreg::ffOutputNames : TRalvoAgreg::ffInputNames;
    if (session_.Features() & feature) {
        bool present = false, ok = false;
        QString why;
        const QPointer<TfrmRPanelBase> panel(p);
        session_.Run([&](TRalvoAgreg& s) {
            const IRalvoPtr dev = s.Device();
            if (!(present = bool(dev))) return;
            QString name;
            uint8_t kind = 0;
            // The name record is read first to keep its kind byte, so a rename leaves hidden or
            // inverted as it was.
            ok = output
                     ? dev->ReadOutputName(row + 1, name, kind) && dev->WriteOutputName(row + 1, text, kind)
                     : dev->ReadInputName(row + 1, name, kind) && dev->WriteInputName(row + 1, text, kind);
            if (!ok) why = dev->GetLastErrorText();
        });
        if (!panel) return text; // the panels were rebuilt meanwhile
        // The module keeps the first characters only; the panel shows what it keeps.
        if (!present) {
        } else if (ok) {
            // A 25-character name, for example, leaves its first 20 characters on the panel, the
            // part the module stores.
            p->SetCaption(text.left(kNameChars));
        } else {
            // Said once the edit has closed: a message box while the editor is still
            // open would take its focus and end the edit a second time.
            const QString reason = Refusal(QStringLiteral("Název se nepodařilo uložit do modulu."), why);
            // Queued, so it runs from the event loop after setModelData has returned and the
            // editor is gone.
            QMetaObject::invokeMethod(
                this, [this, reason] { MsgBoxError(reason, QString(), this); }, Qt::QueuedConnection);
        }
    }
    // Returned to the delegate. Without name support, without a device, or after a refusal this is
    // the old caption, so the row reverts.
    return p->GetCaption();
}

bool TfSettings::WriteKind(bool output, int row, uint8_t kind) {
    bool ok = false;
    QString why;
    session_.Run([&](TRalvoAgreg& s) {
        const IRalvoPtr dev = s.Device();
        if (!dev) return;
        QString name;
        uint8_t oldKind = 0;
        // Rewrites the name record with the name read back unchanged and only the kind replaced: 2
        // hidden, 1 inverted, 0 plain.
        ok = output ? dev->ReadOutputName(row + 1, name, oldKind) && dev->WriteOutputName(row + 1, name, kind)
                    : dev->ReadInputName(row + 1, name, oldKind) && dev->WriteInputName(row + 1, name, kind);
        if (!ok) why = dev->GetLastErrorText();
    });
    if (ok) return true;
    MsgBoxError(Refusal(QStringLiteral("Změnu zobrazení se nepodařilo uložit do modulu."), why), QString(),
                this);
    return false;
}

void TfSettings::ToggleHidden(bool output) {
    QTreeWidget* lw = output ? lwOutput : lwInput;
    const int row = SelectedRow(lw);
    TfrmRPanelBase* p = output ? OutputPanel(row) : InputPanel(row);
    if (!p) return;
    const QPointer<TfrmRPanelBase> panel(p);
    const bool hidden = !p->Hidden();
    // Stops when the module refuses or when the panel vanished during the Run.
    if (!WriteKind(output, row, hidden ? 2 : 0) || !panel) return;
    p->SetHidden(hidden);
    // The kind byte holds one flag only.
    if (p->Inverted()) p->SetInverted(false);
    FillRow(lw->topLevelItem(row), p);
    if (TRPanelList* l = Panels()) l->Rearrange();
}

void TfSettings::ToggleInverted(bool output) {
    QTreeWidget* lw = output ? lwOutput : lwInput;
    const int row = SelectedRow(lw);
    TfrmRPanelBase* p = output ? OutputPanel(row) : InputPanel(row);
    // A hidden panel cannot be inverted, because the kind byte carries one flag.
    if (!p || p->Hidden()) return;
    const QPointer<TfrmRPanelBase> panel(p);
    const bool inverted = !p->Inverted();
    if (!WriteKind(output, row, inverted ? 1 : 0) || !panel) return;
    p->SetInverted(inverted);
    FillRow(lw->topLevelItem(row), p);
}

void TfSettings::SetCounterMode(int mode) {
    const int row = SelectedRow(lwInput);
    const QPointer<TfrmRPanelBase> p = InputPanel(row);
    if (!p) return;
    // Mode 3 sets both edges and 0 neither; mode 2, for example, gives rising false and falling
    // true.
    const bool rising = mode == 1 || mode == 3;
    const bool falling = mode == 2 || mode == 3;
    bool ok = false;
    session_.Run([&](TRalvoAgreg& s) {
        const IRalvoPtr dev = s.Device();
        ok = dev && dev->SetCounterConfig(row + 1, rising, falling);
    });
    // The panel is held by QPointer across the Run and updated only after the module accepted.
    if (!ok || !p) return;
    p->SetCounterMode(uint8_t(mode));
    FillRow(lwInput->topLevelItem(row), p);
}

void TfSettings::ResetCounter() {
    const int row = SelectedRow(lwInput);
    if (!InputPanel(row)) return;
    session_.Run([&](TRalvoAgreg& s) {
        uint32_t value = 0;
        // The panel shows the new value after the next refresh.
        if (const IRalvoPtr dev = s.Device()) dev->ReadCounter(row + 1, value, true);
    });
}

void TfSettings::ConfigureOutput() {
    if (!(session_.Features() & TRalvoAgreg::ffOutputModes)) return;
    const int row = SelectedRow(lwOutput);
    if (!OutputPanel(row)) return;
    // Returns false when the dialog was cancelled or saved nothing, so the row is left unchanged.
    if (!ShowOutputSet(session_, row, this)) return;
    // Looked up again: the panels may have been rebuilt meanwhile.
    if (TfrmRPanelBase* p = OutputPanel(row); p && row < lwOutput->topLevelItemCount())
        FillRow(lwOutput->topLevelItem(row), p);
}

void TfSettings::SaveSettings() {
    // Every module on the line takes 254 (and 255) as its own: asked before anything is written.
    if (uint8_t value = 0; txtAddr->isEnabled() && ParseAddress(txtAddr->text(), value) &&
                           value != address_ && value >= kUniversalAddress) {
        const QString question =
            QStringLiteral("Na adresu %1 odpovídá každý modul na lince. Opravdu ji nastavit?").arg(value);
        // Only a valid, changed address at or above kUniversalAddress triggers the question; the
        // default button is No.
        if (MsgBox(question, mbYesNo | mbIconQuestion | mbDefButton2, QString(), this) != QMessageBox::Yes)
            return;
    }
    // Taken from the dialog first; the module is then written in one go, in this
    // order, stopping at the first refusal.
    const bool writeUser = txtUserData->isEnabled();
    QByteArray bytes;
    // A character the module cannot hold is refused rather than stored as a substitute.
    const bool bytesOk = !writeUser || TextToModuleBytes(txtUserData->text(), bytes, kUserDataChars);
    const bool writeAuto = chAutoNot->isEnabled();
    const bool autoOn = chAutoNot->isChecked();
    const bool writeAddr = txtAddr->isEnabled();
    uint8_t value = 0;
    // An invalid address is reported in its turn, after user data and auto-send have been written.
    const bool addrOk = !writeAddr || ParseAddress(txtAddr->text(), value);
    const uint8_t oldAddress = address_;
    QString failure;
    bool present = false, addressChanged = false;
    const bool ran = session_.Run([&](TRalvoAgreg& s) {
        const IRalvoPtr dev = s.Device();
        if (!(present = bool(dev))) return;
        if (writeUser && (!bytesOk || !dev->WriteUserData(bytes))) {
            failure = QStringLiteral("Nepodařilo se uložit uživatelská data.");
            return;
        }
        if (writeAuto && !dev->WriteAutoSendRaw(autoOn ? 1 : 0)) {
            failure = QStringLiteral("Nepodařilo se nastavit samovolné vysílání.");
            return;
        }
        if (!writeAddr) return;
        if (!addrOk) {
            failure = QStringLiteral("Neplatná adresa.");
            return;
        }
        // An unchanged address is not written again.
        if (value == oldAddress) return;
        if (!dev->ChangeAddress(value)) {
            failure = QStringLiteral("Nepodařilo se nastavit adresu.");
            return;
        }
        addressChanged = true;
    });
    if (!ran || !present) return;
    if (addressChanged) address_ = value; // the module answers at the new address from now on
    // The failure goes through ERalvoError so that cmdSaveClick shows it in one error box; a
    // changed address has already been recorded above.
    if (!failure.isEmpty()) throw ERalvoError(failure);
    MsgBox(QStringLiteral("Nastavení uloženo"), mbOk | mbIconInformation, QString(), this);
}

void TfSettings::cmdSaveClick() {
    try {
        SaveSettings();
    } catch (const ERalvoError& e) {
        MsgBoxError(e.Message(), QString(), this);
    }
}

void TfSettings::cmdBaudrateClick() {
    uint8_t address = 0;
    int speed = 0;
    bool present = false, paramsOk = false, infoOk = false, serialPort = false;
    TRalvoInfo info;
    // This first Run only reads: address and speed, the info, and whether the transport is a
    // serial port.
    if (!session_.Run([&](TRalvoAgreg& s) {
            const IRalvoPtr dev = s.Device();
            if (!(present = bool(dev))) return;
            paramsOk = dev->ReadCommParams(address, speed);
            if (!paramsOk) return;
            infoOk = dev->GetInfo(info);
            serialPort = bool(QueryIntf<ISerialPortInterface>(s.Transport()));
        }) ||
        !present)
        return;
    // The module did not answer the parameter read, so no speed is offered.
    if (!paramsOk) {
        MsgBox(GetConst(QStringLiteral("ZarizeniNeodpovi1"), QStringLiteral("Zařízení neodpovídá")),
               mbOk | mbIconWarning, QString(), this);
        return;
    }

    int newSpeed = speed;
    const QList<int> speeds{110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    // Cancelling, or picking the current speed, ends without asking anything.
    if (!InputIntegerCombo(GetConst(QStringLiteral("ZmenaRychlosti"), QStringLiteral("Změna rychlosti")),
                           GetConst(QStringLiteral("ZadejteNovouKomu"),
                                    QStringLiteral("Zadejte novou komunikační rychlost")),
                           false, newSpeed, speeds) ||
        newSpeed == speed)
        return;
    const QString question = FillNumbers(
        GetConst(QStringLiteral("OpravduChceteZme"),
                 QStringLiteral("Opravdu chcete změnit komunikační rychlost zařízení z %d na %d?")),
        {speed, newSpeed});
    if (MsgBox(question, mbYesNo | mbIconQuestion, QString(), this) != QMessageBox::Yes) return;

    bool set = false, reopened = false, answers = false;
    QString paramError;
    if (!session_.Run([&](TRalvoAgreg& s) {
            const IRalvoPtr dev = s.Device();
            // The line is closed, reconfigured and reopened only after the module accepted the new
            // speed; the 10 ms pauses surround the switch.
            if (!dev || !(set = dev->SetCommParams(address, newSpeed))) return;
            const ICommunicationInterfacePtr intf = s.Transport();
            if (!(reopened = bool(intf))) return;
            // The module switches over once its answer is out; the line follows it.
            intf->Close();
            QThread::msleep(10);
            try {
                // An error from SetParams is kept, and the line is still reopened before the error
                // is shown.
                intf->SetParams(QStringLiteral("baudrate=") + QString::number(newSpeed));
            } catch (const ERalvoError& e) {
                paramError = e.Message();
            }
            QThread::msleep(10);
            intf->Open();
            uint8_t checkAddress = 0;
            int checkSpeed = 0;
            // Success is confirmed by reading the parameters again at the new speed.
            answers = paramError.isEmpty() && dev->ReadCommParams(checkAddress, checkSpeed);
        }))
        return;
    if (!set) {
        MsgBox(GetConst(QStringLiteral("RychlostNebylaNa"), QStringLiteral("Rychlost nebyla nastavena")),
               mbOk | mbIconWarning, QString(), this);
        return;
    }
    if (!reopened) return;
    if (!paramError.isEmpty()) {
        MsgBoxError(paramError, QString(), this);
        return;
    }
    if (answers) {
        MsgBox(FillNumbers(GetConst(QStringLiteral("RychlostBylaZmenZNa"),
                                    QStringLiteral("Rychlost byla nastavena z %d na %d")),
                           {speed, newSpeed}),
               mbOk | mbIconInformation, QString(), this);
        return;
    }
    QString text =
        FillNumbers(GetConst(QStringLiteral("RychlostBylaZmenNeodpovida"),
                             QStringLiteral("Rychlost byla nastavena z %d na %d, ale zařízení na nové "
                                            "rychlosti neodpovídá.")),
                    {speed, newSpeed});
    // An RS variant reached over a transport without ISerialPortInterface gets an extra line about
    // the converter's speed.
    if (infoOk && info.variant.startsWith(QStringLiteral("RS")) && !serialPort)
        text +=
            QStringLiteral("\n") +
            GetConst(QStringLiteral("TezRychlostPrevodniku"),
                     QStringLiteral("Možná bude potřeba též přenastavit rychlost u převodníku rozhraní."));
    MsgBox(text, mbOk | mbIconInformation, QString(), this);
}

bool TfSettings::eventFilter(QObject* watched, QEvent* e) {
    // The third page keeps its controls in the middle.
    if (e->type() == QEvent::Resize && watched == pcPages->widget(2) && pnlOther) {
        auto* page = static_cast<QWidget*>(watched);
        // For example a 449 × 300 page with the 300 × 262 panel gives x 74 and y 19; a page
        // smaller than the panel pins it at 0.
        pnlOther->move(std::max(0, (page->width() - pnlOther->width()) / 2),
                       std::max(0, (page->height() - pnlOther->height()) / 2));
    }
    return QDialog::eventFilter(watched, e);
}

void ShowSettings(const TSessionAccess& session, QWidget* owner) {
    TfSettings dlg(session, owner);
    // Fill and the button check talk to the device before exec, so the dialog opens with current
    // values.
    dlg.Fill();
    dlg.CheckBaudrateButton();
    if (owner) dlg.move(owner->frameGeometry().center() - QPoint(dlg.width() / 2, dlg.height() / 2));
    dlg.exec();
}
