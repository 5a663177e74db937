/*
 * Builds the serial-port settings dialog and converts between its combo boxes and a TAfDCB block.
 * SetDCB keeps a copy of the block and loads speed, data bits, parity, stop bits and flow control
 * into the fields. GetDCB starts from that copy, so fields the dialog does not show keep their
 * values, and overwrites the shown ones. Flow control is flag bits in the block and a combo index
 * in the dialog, translated by FlowBits and FlowChoice; ComPortSetupDialog runs the exchange
 * modally.
 */
#include "uf_ComPortSetup.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {
// Offered speeds; the field stays editable, so any other rate can be typed.
const uint32_t kListedRates[] = {110,   300,   600,    1200,   2400,   4800,   9600,   14400, 19200,
                                 38400, 57600, 115200, 128000, 230400, 256000, 460800, 921600};

// Flow-control choices in the order of TAfFlowControl.
uint32_t FlowBits(int choice) {
    // Each choice sets both the output and input bits of one handshake; fwNone and unknown values
    // give no bits.
    switch (choice) {
    case fwXOnXOff:
        return kDcbOutX | kDcbInX;
    case fwRtsCts:
        return kDcbOutxCtsFlow | kDcbRtsHandshake;
    case fwDtrDsr:
        return kDcbOutxDsrFlow | kDcbDtrHandshake;
    default:
        return 0;
    }
}

int FlowChoice(uint32_t flags) {
    // A choice wins only when all its bits are set, checked DTR/DSR first: flags holding just
    // kDcbOutX match nothing and give fwNone.
    for (int c : {int(fwDtrDsr), int(fwRtsCts), int(fwXOnXOff)})
        if ((flags & FlowBits(c)) == FlowBits(c)) return c;
    return fwNone;
}
} // namespace

TfComPortSetup::TfComPortSetup(const QString& portName, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("%1 Properties").arg(portName));
    setObjectName(QStringLiteral("TfComPortSetup"));

    cbBaudRate = new QComboBox(this);
    cbBaudRate->setObjectName(QStringLiteral("cbBaudRate"));
    cbBaudRate->setEditable(true);
    for (uint32_t r : kListedRates)
        cbBaudRate->addItem(QString::number(r));
    // Up to nine digits, so the largest typed rate, 999999999, still fits the unsigned conversion
    // in GetDCB.
    cbBaudRate->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,9}")), this));

    cbDataBits = new QComboBox(this);
    cbDataBits->setObjectName(QStringLiteral("cbDataBits"));
    // Each item carries its bit count as data, which SetDCB searches for and GetDCB reads back.
    for (int b = 4; b <= 8; ++b)
        cbDataBits->addItem(QString::number(b), b);

    cbParity = new QComboBox(this);
    cbParity->setObjectName(QStringLiteral("cbParity"));
    cbParity->addItems({QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even"),
                        QStringLiteral("Mark"), QStringLiteral("Space")});

    cbStopBits = new QComboBox(this);
    cbStopBits->setObjectName(QStringLiteral("cbStopBits"));
    cbStopBits->addItems({QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")});

    cbFlowControl = new QComboBox(this);
    cbFlowControl->setObjectName(QStringLiteral("cbFlowControl"));
    cbFlowControl->addItems({QStringLiteral("None"), QStringLiteral("Xon / Xoff"),
                             QStringLiteral("Hardware (RTS/CTS)"), QStringLiteral("Hardware (DTR/DSR)")});

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Bits per second:"), cbBaudRate);
    form->addRow(QStringLiteral("&Data bits:"), cbDataBits);
    form->addRow(QStringLiteral("&Parity:"), cbParity);
    form->addRow(QStringLiteral("&Stop bits:"), cbStopBits);
    form->addRow(QStringLiteral("&Flow control:"), cbFlowControl);

    cmdDefaults = new QPushButton(QStringLiteral("&Restore Defaults"), this);
    cmdDefaults->setObjectName(QStringLiteral("cmdDefaults"));
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdDefaults);
    buttons->addStretch(1);
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);

    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addLayout(buttons);

    connect(cmdDefaults, &QPushButton::clicked, this, &TfComPortSetup::cmdDefaultsClick);
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    // OK depends on the speed alone, so only its text re-checks it.
    connect(cbBaudRate, &QComboBox::currentTextChanged, this, &TfComPortSetup::UpdateOK);
}

void TfComPortSetup::SetDCB(const TAfDCB& dcb) {
    dcb_ = dcb;
    cbBaudRate->setCurrentText(QString::number(dcb.BaudRate));
    const int bits = cbDataBits->findData(int(dcb.ByteSize));
    // A byte size outside 4 to 8, such as 9, selects the last item, 8 bits.
    cbDataBits->setCurrentIndex(bits >= 0 ? bits : cbDataBits->count() - 1);
    // Parity and stop bits serve as combo indexes directly; values past the last item fall back to
    // the first.
    cbParity->setCurrentIndex(dcb.Parity <= 4 ? dcb.Parity : 0);
    cbStopBits->setCurrentIndex(dcb.StopBits <= 2 ? dcb.StopBits : 0);
    cbFlowControl->setCurrentIndex(FlowChoice(dcb.Flags));
    UpdateOK();
}

TAfDCB TfComPortSetup::GetDCB() const {
    TAfDCB d = dcb_;
    // DCBlength is always set to the block's size, whatever the copy held.
    d.DCBlength = sizeof(TAfDCB);
    // toUInt gives 0 for text it cannot read, the same test UpdateOK uses to disable OK.
    d.BaudRate = cbBaudRate->currentText().toUInt();
    d.ByteSize = uint8_t(cbDataBits->currentData().toInt());
    d.Parity = uint8_t(cbParity->currentIndex());
    d.StopBits = uint8_t(cbStopBits->currentIndex());
    // All three handshakes' bits are cleared first, so switching from RTS/CTS to None leaves no
    // RTS/CTS bits behind.
    d.Flags &= ~(FlowBits(fwXOnXOff) | FlowBits(fwRtsCts) | FlowBits(fwDtrDsr));
    d.Flags |= FlowBits(cbFlowControl->currentIndex());
    return d;
}

void TfComPortSetup::cmdDefaultsClick() {
    // Setting the text emits currentTextChanged when it differs, which re-runs UpdateOK.
    cbBaudRate->setCurrentText(QStringLiteral("9600"));
    cbDataBits->setCurrentIndex(cbDataBits->findData(8));
    cbParity->setCurrentIndex(paNone);
    cbStopBits->setCurrentIndex(sbOne);
    cbFlowControl->setCurrentIndex(fwNone);
}

void TfComPortSetup::UpdateOK() {
    cmdOK->setEnabled(cbBaudRate->currentText().toUInt() > 0);
}

bool ComPortSetupDialog(const QString& portName, TAfDCB& dcb, QWidget* parent) {
    TfComPortSetup dialog(portName, parent ? parent : QApplication::activeWindow());
    dialog.SetDCB(dcb);
    // On cancel dcb is left exactly as passed in.
    if (dialog.exec() != QDialog::Accepted) return false;
    dcb = dialog.GetDCB();
    return true;
}
