/*
 * Adapts one TAfComPort to the transport interface. The constructor turns the port text into a
 * device path or a COM number and routes the port's events to the Do notifications. Open, Close,
 * Write, Read, the line setters and the clears hold lock_, so calls from several threads take
 * turns on the port. The rate is always set as brUser with a user value, and each change updates
 * the byte time that waiting relies on.
 */
#include "u_SerialPortInterface.h"

#include "u_Helpers.h"

#include <QLoggingCategory>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

TSerialPortInterface::TSerialPortInterface(const QString& portText)
    : name_(portText), port_(std::make_unique<TAfComPort>()) {
    // brUser makes GetBaudRate read the user rate, so a new port reports 9600.
    port_->SetBaudRate(brUser);
    port_->SetUserBaudRate(9600);
    port_->OnPortOpen = TAfNotifyEvent(this, &TSerialPortInterface::PortOpen);
    port_->OnPortClose = TAfNotifyEvent(this, &TSerialPortInterface::PortClose);
    port_->OnDataRecived = TAfCPTDataReceivedEvent(this, &TSerialPortInterface::DataRecived);
    port_->OnCTSChanged = TAfNotifyEvent(this, &TSerialPortInterface::CTSChanged);
    port_->OnDSRChanged = TAfNotifyEvent(this, &TSerialPortInterface::DSRChanged);
    port_->OnRLSDChanged = TAfNotifyEvent(this, &TSerialPortInterface::RLSDChanged);
    port_->OnRINGDetected = TAfNotifyEvent(this, &TSerialPortInterface::RINGDetected);

    const QString text = portText.trimmed();
    if (text.contains(QLatin1Char('/'))) {
        port_->SetDevicePath(text);
        name_ = text;
        return;
    }
    // Keeps only the digits: "com 3" gives "3" and so COM3, and "COM12a" gives COM12. Numbers
    // above 65535 are refused before the cast to uint16_t.
    QString digits;
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits += c;
    const int64_t number = ConvertDecimal(digits);
    if (number > std::numeric_limits<uint16_t>::max())
        throw EConvertError(QStringLiteral("'%1' is not a valid port number").arg(portText));
    port_->SetComNumber(uint16_t(number));
    // The name is rebuilt from the stored number, so the text "COM03" is named COM3.
    name_ = QStringLiteral("COM%1").arg(port_->ComNumber());
}

TSerialPortInterface::~TSerialPortInterface() {
    port_.reset(); // closes an open port without the closed notification
}

bool TSerialPortInterface::GetActive() {
    return port_->Active();
}

// A failure is logged and not thrown. An EAfComPortCoreError leaves its access hint for
// GetOpenProblem, while any other exception leaves that text empty. The result is the port's real
// state.
bool TSerialPortInterface::Open() {
    std::lock_guard g(lock_);
    openProblem_.clear();
    try {
        port_->Open();
    } catch (const EAfComPortCoreError& e) {
        qCInfo(lcLink) << name_ << "not opened:" << e.what();
        openProblem_ = e.AccessHint();
    } catch (const std::exception& e) {
        qCInfo(lcLink) << name_ << "not opened:" << e.what();
    }
    return port_->Active();
}

bool TSerialPortInterface::Close() {
    std::lock_guard g(lock_);
    port_->Close();
    return !port_->Active();
}

int TSerialPortInterface::Write(const QByteArray& data) {
    std::lock_guard g(lock_);
    LogSent(data);
    // The data is logged before SendText, so data that throws on a full ring is still logged; on
    // success the whole size is reported.
    port_->SendText(data);
    return int(data.size());
}

void TSerialPortInterface::Read(QByteArray& data) {
    std::lock_guard g(lock_);
    port_->ReceiveText(data);
    LogReceived(data);
}

int TSerialPortInterface::InCount() {
    return port_->InputCount();
}

void TSerialPortInterface::SetEnabled(bool enabled) {
    TSerialPortCoreInterface::SetEnabled(enabled);
    // Disabling also closes the port, while enabling leaves it closed until Open.
    if (!enabled) Close();
}

bool TSerialPortInterface::Setup() {
    if (!port_->ShowPortDialog()) return false;
    // The dialog may have changed the line speed; waiting times follow it.
    ApplyByteTimeForRate(GetBaudRate());
    DoParamsChanged();
    return true;
}

bool TSerialPortInterface::WaitForData(int timeoutMs) {
    // A zero or negative time-out only checks whether bytes are waiting, without blocking.
    if (timeoutMs <= 0) return InCount() > 0;
    return port_->Core().WaitReadable(timeoutMs); // returns at once when bytes wait
}

uint32_t TSerialPortInterface::GetBaudRate() {
    // A non-user rate is looked up in kAfBaudRates, with the enum value as the index.
    return port_->BaudRate() == brUser ? port_->UserBaudRate() : kAfBaudRates[port_->BaudRate()];
}

void TSerialPortInterface::SetBaudRate(uint32_t rate) {
    port_->SetBaudRate(brUser);
    port_->SetUserBaudRate(rate);
    ApplyByteTimeForRate(rate);
    DoParamsChanged();
}

bool TSerialPortInterface::GetRTS() {
    return port_->RTS();
}
bool TSerialPortInterface::GetDTR() {
    return port_->DTR();
}

void TSerialPortInterface::SetRTS(bool value) {
    std::lock_guard g(lock_);
    port_->SetRTS(value);
}

void TSerialPortInterface::SetDTR(bool value) {
    std::lock_guard g(lock_);
    port_->SetDTR(value);
}

bool TSerialPortInterface::GetCTS() {
    return port_->CTS();
}
bool TSerialPortInterface::GetDSR() {
    return port_->DSR();
}

void TSerialPortInterface::ClearInput() {
    std::lock_guard g(lock_);
    port_->ClearInput();
}

void TSerialPortInterface::ClearOutput() {
    std::lock_guard g(lock_);
    port_->ClearOutput();
}

uint8_t TSerialPortInterface::GetDataBits() {
    // The data bits enum counts from 4 bits, so enum value 4 means 8 bits; SetDataBits subtracts
    // the same 4.
    return uint8_t(4 + port_->Databits());
}

void TSerialPortInterface::SetDataBits(uint8_t bits) {
    port_->SetDatabits(TAfDatabits(int(bits) - 4));
    DoParamsChanged();
}

void TSerialPortInterface::PortOpen(TAfCustomSerialPort*) {
    DoOpened();
}
void TSerialPortInterface::PortClose(TAfCustomSerialPort*) {
    DoClosed();
}
void TSerialPortInterface::DataRecived(TAfCustomSerialPort*, int) {
    DoDataReceived();
}
void TSerialPortInterface::RLSDChanged(TAfCustomSerialPort*) {
    DoLineChange(0, port_->RLSD());
}
void TSerialPortInterface::CTSChanged(TAfCustomSerialPort*) {
    DoLineChange(1, port_->CTS());
}
void TSerialPortInterface::DSRChanged(TAfCustomSerialPort*) {
    DoLineChange(3, port_->DSR());
}
void TSerialPortInterface::RINGDetected(TAfCustomSerialPort*) {
    DoLineChange(4, port_->RING());
}
