#include "ufSetup.h"

#include "InputCombo.h"
#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_Language.h"
#include "u_ModuleText.h"
#include "u_Pictures.h"
#include "u_RPanelListHost.h"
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
constexpr int kUserDataChars = 16;

// Ends a caption edit of the first column through the dialog, which writes the
// name to the module and says what the row shows afterwards.
class TNameDelegate : public QStyledItemDelegate {
public:
    TNameDelegate(QObject* parent, std::function<QString(int row, const QString& text)> edited)
        : QStyledItemDelegate(parent), edited_(std::move(edited)) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        if (index.column() != 0) return nullptr;
        auto* e = qobject_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
        if (e) e->setMaxLength(kNameChars);
        return e;
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        auto* e = qobject_cast<QLineEdit*>(editor);
        if (!e) return;
        model->setData(index, edited_(index.row(), e->text()), Qt::DisplayRole);
    }

private:
    std::function<QString(int, const QString&)> edited_;
};

// The user data answer is a 0x00, the text, and a closing 0x00 when it is short.
QString UserDataText(const QByteArray& data) {
    QByteArray d = data;
    if (d.startsWith('\0')) d.remove(0, 1);
    const qsizetype end = d.indexOf('\0');
    if (end >= 0) d.truncate(end);
    return ModuleBytesToText(d);
}

// A bus address as users type it (31h, $31, 0x31, 49); a number that does not
// fit into a byte is refused rather than cut to its low bits.
bool ParseAddress(const QString& text, uint8_t& address) {
    if (!StrToByteEx(text, address)) return false;
    if (text.trimmed().size() == 1) return true; // one character stands for its code
    int64_t full = 0;
    return StrToIntEx(text, full) && full >= 0 && full <= 255;
}

// Fills the "%d" places of a looked-up text in order; the text itself is never
// used as a format, so a language document cannot break the call.
QString FillNumbers(QString text, std::initializer_list<int> numbers) {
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
QString Refusal(const QString& what, const IRalvoPtr& dev) {
    const QString reason = dev ? dev->GetLastErrorText() : QString();
    return reason.isEmpty() ? what : what + QStringLiteral("\r\n") + reason;
}

int FlagOf(const TfrmRPanelBase* p) {
    return p->Hidden() ? 2 : p->Inverted() ? 1 : 0;
}

// Lets queued window messages run for a while without spinning.
void PauseWithMessages(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QApplication::processEvents(QEventLoop::AllEvents, ms);
        if (t.elapsed() < ms) QThread::msleep(1);
    } while (t.elapsed() < ms);
}

QTreeWidget* MakeList(QWidget* page, const char* name, const QString& first, const QString& third) {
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
    lw->setContextMenuPolicy(Qt::CustomContextMenu);
    lw->setIconSize(QSize(16, 16));
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(4, 4, 4, 4);
    lay->addWidget(lw);
    return lw;
}
} // namespace

TfSettings::TfSettings(TRalvoAgreg& session, QWidget* owner) : QDialog(owner), session_(session) {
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

    connect(pmInputs, &QMenu::aboutToShow, this, &TfSettings::PrepareInputMenu);
    connect(pmOutputs, &QMenu::aboutToShow, this, &TfSettings::PrepareOutputMenu);
    connect(lwInput, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { pmInputs->popup(lwInput->viewport()->mapToGlobal(p)); });
    connect(lwOutput, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { pmOutputs->popup(lwOutput->viewport()->mapToGlobal(p)); });
    connect(lwInput, &QTreeWidget::itemDoubleClicked, this, [this] { pmInputs->popup(QCursor::pos()); });
    connect(lwOutput, &QTreeWidget::itemDoubleClicked, this, [this] { ConfigureOutput(); });
    lwInput->setItemDelegate(
        new TNameDelegate(lwInput, [this](int row, const QString& s) { return NameEdited(false, row, s); }));
    lwOutput->setItemDelegate(
        new TNameDelegate(lwOutput, [this](int row, const QString& s) { return NameEdited(true, row, s); }));

    connect(miRenameInput, &QAction::triggered, this, [this] {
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
    return TRPanelListHost::ListOf(session_);
}

TfrmRPanelBase* TfSettings::InputPanel(int row) const {
    TRPanelList* l = Panels();
    return l && row >= 0 ? l->Input(row) : nullptr;
}

TfrmRPanelBase* TfSettings::OutputPanel(int row) const {
    TRPanelList* l = Panels();
    return l && row >= 0 ? l->Output(row) : nullptr;
}

int TfSettings::SelectedRow(QTreeWidget* list) const {
    QTreeWidgetItem* it = list->currentItem();
    return it && it->isSelected() ? list->indexOfTopLevelItem(it) : -1;
}

void TfSettings::FillRow(QTreeWidgetItem* item, TfrmRPanelBase* panel) {
    item->setText(0, panel->GetCaption());
    item->setIcon(0, QIcon(PointFlagImage(FlagOf(panel))));
    item->setText(1, QString::number(panel->Index() + 1));
    item->setText(2, panel->Kind() == 1 ? OutputConfigText(panel->OutputConfig().data())
                                        : CounterModeText(panel->CounterMode()));
}

void TfSettings::Fill() {
    lwInput->clear();
    lwOutput->clear();
    const uint8_t f = session_.Features();
    const bool inputNames = f & TRalvoAgreg::ffInputNames;
    const bool outputNames = f & TRalvoAgreg::ffOutputNames;
    const auto triggers = QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed;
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

    IRalvoPtr dev = session_.Device();
    QByteArray data;
    const bool userOk = dev && dev->ReadUserData(data);
    txtUserData->setEnabled(userOk);
    txtUserData->setText(userOk ? UserDataText(data) : QString());

    uint8_t address = 0;
    const bool addrOk = dev && dev->ReadAddress(address);
    txtAddr->setEnabled(addrOk);
    txtAddr->setText(addrOk ? QStringLiteral("%1").arg(address, 2, 16, QLatin1Char('0')).toUpper() +
                                  QLatin1Char('h')
                            : QString());
    address_ = address;

    bool autoSend = false;
    const bool autoOk = dev && dev->ReadAutoSendRaw(autoSend);
    chAutoNot->setEnabled(autoOk);
    chAutoNot->setChecked(autoOk && autoSend);
}

void TfSettings::CheckBaudrateButton() {
    IRalvoPtr dev = session_.Device();
    TRalvoInfo info;
    if (!dev || !dev->GetInfo(info) || info.variant != QStringLiteral("RS")) return;
    ITesselStackPtr stack = dev->GetStack();
    ICommunicationInterfacePtr intf = stack ? stack->GetCommInterface() : ICommunicationInterfacePtr();
    if (QueryIntf<ISerialPortInterface>(intf)) cmdBaudrate->show();
}

void TfSettings::PrepareInputMenu() {
    const uint8_t f = session_.Features();
    TfrmRPanelBase* p = InputPanel(SelectedRow(lwInput));
    const bool names = p && (f & TRalvoAgreg::ffInputNames);
    miHideInput->setEnabled(names);
    miInvertInput->setEnabled(names);
    miRenameInput->setEnabled(names);
    miCounter->setEnabled(p && (f & TRalvoAgreg::ffCounters));
    miHideInput->setChecked(p && p->Hidden());
    miInvertInput->setChecked(p && p->Inverted() && !p->Hidden());
    if (miHideInput->isChecked()) miInvertInput->setEnabled(false);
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
    miConfigOutput->setEnabled(p && (f & TRalvoAgreg::ffOutputModes));
    miHideOutput->setChecked(p && p->Hidden());
    miInvertOutput->setChecked(p && p->Inverted() && !p->Hidden());
    if (miHideOutput->isChecked()) miInvertOutput->setEnabled(false);
}

QString TfSettings::NameEdited(bool output, int row, const QString& text) {
    TfrmRPanelBase* p = output ? OutputPanel(row) : InputPanel(row);
    if (!p) return text;
    IRalvoPtr dev = session_.Device();
    const uint8_t feature = output ? TRalvoAgreg::ffOutputNames : TRalvoAgreg::ffInputNames;
    QString name;
    uint8_t kind = 0;
    if (dev && (session_.Features() & feature)) {
        const bool ok =
            output ? dev->ReadOutputName(row + 1, name, kind) && dev->WriteOutputName(row + 1, text, kind)
                   : dev->ReadInputName(row + 1, name, kind) && dev->WriteInputName(row + 1, text, kind);
        // The module keeps the first characters only; the panel shows what it keeps.
        if (ok) {
            p->SetCaption(text.left(kNameChars));
        } else {
            // Said once the edit has closed: a message box while the editor is still
            // open would take its focus and end the edit a second time.
            const QString reason = Refusal(QStringLiteral("Název se nepodařilo uložit do modulu."), dev);
            QMetaObject::invokeMethod(
                this, [this, reason] { MsgBoxError(reason, QString(), this); }, Qt::QueuedConnection);
        }
    }
    return p->GetCaption();
}

bool TfSettings::WriteKind(bool output, int row, uint8_t kind) {
    IRalvoPtr dev = session_.Device();
    QString name;
    uint8_t oldKind = 0;
    if (dev &&
        (output ? dev->ReadOutputName(row + 1, name, oldKind) && dev->WriteOutputName(row + 1, name, kind)
                : dev->ReadInputName(row + 1, name, oldKind) && dev->WriteInputName(row + 1, name, kind)))
        return true;
    MsgBoxError(Refusal(QStringLiteral("Změnu zobrazení se nepodařilo uložit do modulu."), dev), QString(),
                this);
    return false;
}

void TfSettings::ToggleHidden(bool output) {
    QTreeWidget* lw = output ? lwOutput : lwInput;
    const int row = SelectedRow(lw);
    TfrmRPanelBase* p = output ? OutputPanel(row) : InputPanel(row);
    if (!p || !session_.Device()) return;
    const bool hidden = !p->Hidden();
    if (!WriteKind(output, row, hidden ? 2 : 0)) return;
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
    if (!p || !session_.Device() || p->Hidden()) return;
    const bool inverted = !p->Inverted();
    if (!WriteKind(output, row, inverted ? 1 : 0)) return;
    p->SetInverted(inverted);
    FillRow(lw->topLevelItem(row), p);
}

void TfSettings::SetCounterMode(int mode) {
    const int row = SelectedRow(lwInput);
    TfrmRPanelBase* p = InputPanel(row);
    IRalvoPtr dev = session_.Device();
    if (!p || !dev) return;
    const bool rising = mode == 1 || mode == 3;
    const bool falling = mode == 2 || mode == 3;
    if (!dev->SetCounterConfig(row + 1, rising, falling)) return;
    p->SetCounterMode(uint8_t(mode));
    FillRow(lwInput->topLevelItem(row), p);
}

void TfSettings::ResetCounter() {
    const int row = SelectedRow(lwInput);
    IRalvoPtr dev = session_.Device();
    if (!InputPanel(row) || !dev) return;
    uint32_t value = 0;
    dev->ReadCounter(row + 1, value, true); // the panel shows the new value after the next refresh
}

void TfSettings::ConfigureOutput() {
    if (!(session_.Features() & TRalvoAgreg::ffOutputModes)) return;
    const int row = SelectedRow(lwOutput);
    if (!OutputPanel(row)) return;
    if (!ShowOutputSet(session_, row, this)) return;
    // Looked up again: the panels may have been rebuilt meanwhile.
    if (TfrmRPanelBase* p = OutputPanel(row); p && row < lwOutput->topLevelItemCount())
        FillRow(lwOutput->topLevelItem(row), p);
}

void TfSettings::SaveSettings() {
    IRalvoPtr dev = session_.Device();
    if (!dev) return;
    // Every module on the line takes 254 (and 255) as its own: asked before anything is written.
    if (uint8_t value = 0; txtAddr->isEnabled() && ParseAddress(txtAddr->text(), value) &&
                           value != address_ && value >= kUniversalAddress) {
        const QString question =
            QStringLiteral("Na adresu %1 odpovídá každý modul na lince. Opravdu ji nastavit?").arg(value);
        if (MsgBox(question, mbYesNo | mbIconQuestion | mbDefButton2, QString(), this) != QMessageBox::Yes)
            return;
    }
    if (txtUserData->isEnabled()) {
        // A character the module cannot hold is refused rather than stored as a substitute.
        QByteArray bytes;
        if (!TextToModuleBytes(txtUserData->text(), bytes, kUserDataChars) || !dev->WriteUserData(bytes))
            throw ERalvoError(QStringLiteral("Nepodařilo se uložit uživatelská data."));
    }
    if (chAutoNot->isEnabled() && !dev->WriteAutoSendRaw(chAutoNot->isChecked() ? 1 : 0))
        throw ERalvoError(QStringLiteral("Nepodařilo se nastavit samovolné vysílání."));
    if (txtAddr->isEnabled()) {
        uint8_t value = 0;
        if (!ParseAddress(txtAddr->text(), value)) throw ERalvoError(QStringLiteral("Neplatná adresa."));
        if (value != address_) {
            if (!dev->ChangeAddress(value))
                throw ERalvoError(QStringLiteral("Nepodařilo se nastavit adresu."));
            address_ = value; // the module answers at the new address from now on
        }
    }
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
    IRalvoPtr dev = session_.Device();
    if (!dev) return;
    uint8_t address = 0;
    int speed = 0;
    if (!dev->ReadCommParams(address, speed)) {
        MsgBox(GetConst(QStringLiteral("ZarizeniNeodpovi1"), QStringLiteral("Zařízení neodpovídá")),
               mbOk | mbIconWarning, QString(), this);
        return;
    }
    TRalvoInfo info;
    const bool infoOk = dev->GetInfo(info);
    ITesselStackPtr stack = dev->GetStack();
    ICommunicationInterfacePtr intf = stack ? stack->GetCommInterface() : ICommunicationInterfacePtr();
    const bool serialPort = bool(QueryIntf<ISerialPortInterface>(intf));

    int newSpeed = speed;
    const QList<int> speeds{110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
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
    if (!dev->SetCommParams(address, newSpeed)) {
        MsgBox(GetConst(QStringLiteral("RychlostNebylaNa"), QStringLiteral("Rychlost nebyla nastavena")),
               mbOk | mbIconWarning, QString(), this);
        return;
    }
    if (!intf) return;
    intf->Close();
    PauseWithMessages(10);
    QString paramError;
    try {
        intf->SetParams(QStringLiteral("baudrate=") + QString::number(newSpeed));
    } catch (const ERalvoError& e) {
        paramError = e.Message();
    }
    PauseWithMessages(10);
    intf->Open();
    if (!paramError.isEmpty()) {
        MsgBoxError(paramError, QString(), this);
        return;
    }
    uint8_t checkAddress = 0;
    int checkSpeed = 0;
    if (dev->ReadCommParams(checkAddress, checkSpeed)) {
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
        pnlOther->move(std::max(0, (page->width() - pnlOther->width()) / 2),
                       std::max(0, (page->height() - pnlOther->height()) / 2));
    }
    return QDialog::eventFilter(watched, e);
}

void ShowSettings(TRalvoAgreg& session, QWidget* owner) {
    TfSettings dlg(session, owner);
    dlg.Fill();
    dlg.CheckBaudrateButton();
    if (owner) dlg.move(owner->frameGeometry().center() - QPoint(dlg.width() / 2, dlg.height() / 2));
    dlg.exec();
}
