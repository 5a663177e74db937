/*
 * A combo box that lists numbered COM ports and serial device paths, probes each one's state and
 * follows a linked port object. FillList rebuilds the items from the options and the port limit,
 * and SelectCurrent then picks the item matching the remembered path or number. The SetComNumber,
 * SetDevicePath and SetPortText setters change what is remembered and reselect. Picking an item by
 * hand pushes it to the linked port, opens the port and refreshes the list.
 */
#include "AfPortControls.h"

#include "AfDataDispatcher.h"

#include <QAbstractItemView>
#include <QFontInfo>
#include <QStyledItemDelegate>

namespace {
constexpr uint32_t kStateFree = 1, kStateInUse = 0, kStateAbsent = 2;

// Packs the COM number into the low 16 bits and the probe state above them. For example, COM 3 in
// use gives 3, and free gives 3 | 1<<16 = 65539.
uint32_t ItemValue(uint16_t number, uint32_t state) {
    return number | (state << 16);
}

// Ports in use drawn grey when asked for; rows as high as the font plus a margin.
class TAfPortItemDelegate : public QStyledItemDelegate {
public:
    explicit TAfPortItemDelegate(TAfPortComboBox* box) : QStyledItemDelegate(box), box_(box) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(QFontInfo(option.font).pixelSize() + 5);
        return s;
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->rect.adjust(1, 0, 0, 0);
        // Without pcHighlightOpen, and for disabled rows, the default colours stay as they are.
        if (!(box_->Options() & pcHighlightOpen) || !(option->state & QStyle::State_Enabled)) return;
        const uint32_t state = index.data(Qt::UserRole).toUInt() >> 16;
        const QPalette& pal = box_->palette();
        option->palette.setColor(QPalette::Text, state == kStateInUse
                                                     ? pal.color(QPalette::Disabled, QPalette::Text)
                                                     : pal.color(QPalette::ButtonText));
    }

private:
    TAfPortComboBox* box_;
};
} // namespace

TAfPortComboBox::TAfPortComboBox(QWidget* parent) : QComboBox(parent) {
    setItemDelegate(new TAfPortItemDelegate(this));
    connect(this, &QComboBox::activated, this, &TAfPortComboBox::ItemActivated);
    FillList();
}

TAfPortComboBox::~TAfPortComboBox() {
    // Unhooks the free notification so the port never calls back into a destroyed box.
    SetComPort(nullptr);
}

void TAfPortComboBox::SetComPort(TAfComPort* port) {
    if (port == comPort_) return;
    if (comPort_) comPort_->FreeNotifications.Remove(this, &TAfPortComboBox::LinkedPortFreed);
    comPort_ = port;
    if (!comPort_) return;
    // Registering lets LinkedPortFreed clear comPort_ before the port goes away, so no dangling
    // pointer is kept.
    comPort_->FreeNotifications.Add(this, &TAfPortComboBox::LinkedPortFreed);
    if (!comPort_->DevicePath().isEmpty())
        SetDevicePath(comPort_->DevicePath());
    else
        SetComNumber(comPort_->ComNumber());
}

void TAfPortComboBox::LinkedPortFreed(TAfCustomComPort* port) {
    // Only the linked port is forgotten; notices about other ports are ignored.
    if (port == comPort_) comPort_ = nullptr;
}

void TAfPortComboBox::SetOptions(TAfPortCtlOptions options) {
    if (options == options_) return;
    options_ = options;
    FillList();
}

void TAfPortComboBox::SetMaxComPorts(uint16_t count) {
    if (count == maxComPorts_) return;
    maxComPorts_ = count;
    FillList();
}

void TAfPortComboBox::FillList() {
    clear();
    // Without pcCheckExist every probed port is listed. Otherwise absent ports are dropped, and
    // pcDisableOpen also drops ports that are not free.
    auto listed = [&](uint32_t state) {
        if (!(options_ & pcCheckExist)) return true;
        if (state == kStateAbsent) return false;
        return !(options_ & pcDisableOpen) || state == kStateFree;
    };
    for (int n = 1; n <= maxComPorts_; ++n) {
        const QString device = AfComDeviceName(n);
        const uint32_t state = uint32_t(AfProbePort(device));
        if (!listed(state)) continue;
        // COM items carry no kPathRole; SelectCurrent relies on that to tell them from device
        // items, which store number 0.
        addItem(QStringLiteral("COM %1").arg(n), ItemValue(uint16_t(n), state));
        setItemData(count() - 1, device, Qt::ToolTipRole);
    }
    for (const TAfSerialDevice& d : AfListSerialDevices(deviceRoot_, maxComPorts_)) {
        const uint32_t state = uint32_t(AfProbePort(d.path));
        if (!listed(state)) continue;
        addItem(d.path, ItemValue(0, state));
        setItemData(count() - 1, d.path, kPathRole);
        setItemData(count() - 1, d.node, Qt::ToolTipRole);
    }
    SelectCurrent();
}

void TAfPortComboBox::SelectCurrent() {
    // A remembered path is matched first. A COM number is looked up only when no path is set.
    int index = devicePath_.isEmpty() ? -1 : findData(devicePath_, kPathRole);
    if (index < 0 && devicePath_.isEmpty() && comNumber_ != 0) {
        for (int i = 0; i < count() && index < 0; ++i)
            if ((itemData(i).toUInt() & 0xFFFF) == comNumber_ && itemData(i, kPathRole).toString().isEmpty())
                index = i;
    }
    if (index < 0) index = count() > 0 ? 0 : -1;
    setCurrentIndex(index);
    // Writing the chosen item back means a wanted port that is not listed gets replaced. For
    // example, wanting COM 3 with only COM 1 and COM 2 listed selects COM 1, and comNumber_
    // becomes 1.
    comNumber_ = index < 0 ? 0 : uint16_t(itemData(index).toUInt() & 0xFFFF);
    devicePath_ = index < 0 ? QString() : itemData(index, kPathRole).toString();
}

void TAfPortComboBox::SetComNumber(uint16_t number) {
    // The early return requires a current item; otherwise the list is still searched.
    if (number == comNumber_ && devicePath_.isEmpty() && currentIndex() >= 0) return;
    comNumber_ = number;
    devicePath_.clear();
    SelectCurrent();
}

void TAfPortComboBox::SetDevicePath(const QString& path) {
    if (path.isEmpty()) {
        // An empty path falls back to selecting by the remembered COM number.
        SetComNumber(comNumber_);
        return;
    }
    devicePath_ = path;
    comNumber_ = 0;
    SelectCurrent();
}

QString TAfPortComboBox::PortText() const {
    if (!devicePath_.isEmpty()) return devicePath_;
    return comNumber_ ? QString::number(comNumber_) : QString();
}

void TAfPortComboBox::SetPortText(const QString& text) {
    const QString t = text.trimmed();
    if (t.contains(QLatin1Char('/'))) {
        SetDevicePath(t);
        return;
    }
    QString digits;
    // Only the digits are kept, so "COM 12" becomes 12. Text with no digits gives 0.
    for (QChar c : t)
        if (c.isDigit()) digits += c;
    SetComNumber(uint16_t(digits.toUInt()));
}

void TAfPortComboBox::ItemActivated(int index) {
    if (index < 0) return;
    comNumber_ = uint16_t(itemData(index).toUInt() & 0xFFFF);
    devicePath_ = itemData(index, kPathRole).toString();
    if (comPort_ && (comNumber_ != 0 || !devicePath_.isEmpty())) {
        try {
            if (!devicePath_.isEmpty())
                comPort_->SetDevicePath(devicePath_);
            else
                comPort_->SetComNumber(comNumber_);
            if (!comPort_->Active()) comPort_->Open();
        } catch (const std::exception& e) {
            // Failures go to the dispatcher's error handler, or to the log when no handler is set.
            AfSafeSync().ReportError(QString::fromUtf8(e.what()));
        }
        // Refills the list because opening a port changes its probed state.
        FillList();
    }
}
