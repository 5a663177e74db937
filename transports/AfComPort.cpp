/*
 * Wraps a TAfComPortCore as a serial port component. Settings live in fields that BuildDCB turns
 * into one DCB block, which UpdateDCB also applies to an open port; a change of port goes through
 * Reopen. Core events arrive in CoreEvent on the event thread, which either passes them to
 * OnNonSyncEvent or stores them in one pending slot and asks AfSafeSync to run SyncEvent on the
 * user-interface thread, where they are dispatched to the specific handlers. closing_ and
 * destroying_ silence events while the port closes or the component is destroyed.
 */
#include "AfComPort.h"

#include "AfDataDispatcher.h"
#include "u_TransportDialogs.h"

#include <QCoreApplication>
#include <QThread>

// Indexed by TAfBaudrate: BuildDCB reads it by enumerator and SetDCB maps a rate back to its
// index, and its 15 entries match the loop bound there.
const uint32_t kAfBaudRates[15] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                   19200, 38400, 56000, 57600, 115200, 128000, 256000};

namespace {
// Time limit in milliseconds passed to AfSafeSync().Call in CoreEvent.
constexpr int kSyncLimitMs = 2000;

// Hourglass while the port opens, when there is a user interface to show it.
class TWaitCursor {
public:
    // showBusy may be null, and then nothing is shown; because the object lives inside Open's try
    // block, the destructor switches the cursor back even when opening throws.
    TWaitCursor() : show_(TransportDialogs().showBusy) {
        if (show_) show_(true);
    }
    ~TWaitCursor() {
        if (show_) show_(false);
    }

private:
    void (*show_)(bool);
};
} // namespace

// --- TAfCustomSerialPort ------------------------------------------------------

void TAfCustomSerialPort::SendText(const QByteArray& text) {
    if (text.isEmpty()) return;
    SendBuffer(text.constData(), int(text.size()));
}

void TAfCustomSerialPort::ReportError(const QString& message) const {
    // Always throws, so a setter that calls it stops there and leaves its field unchanged.
    throw EAfComPortError(QStringLiteral("%1 - %2 ").arg(message, Name));
}

// --- TAfCustomComPort ---------------------------------------------------------

TAfCustomComPort::TAfCustomComPort() : core_(std::make_unique<TAfComPortCore>()) {
    // Open enables this dispatch entry and Close disables it, so SyncEvent runs only between the
    // two.
    dispatchId_ = AfSafeSync().Register(TAfSafeSync::TMethod(this, &TAfCustomComPort::SyncEvent));
    core_->SetOnCoreEvent(TAfComPortCore::TCoreEventHandler(this, &TAfCustomComPort::CoreEvent));
    // Limits are computed before the first BuildDCB, so the initial block already carries them.
    UpdateXOnXOffLimits();
    UpdateDCB();
}

TAfCustomComPort::~TAfCustomComPort() {
    FreeNotifications.Raise(this);
    // Both flags are set before ClosePort, so events still arriving from the event thread return
    // at the top of CoreEvent and SyncEvent.
    destroying_ = true;
    closing_ = true;
    AfSafeSync().Enable(dispatchId_, false);
    core_->ClosePort(); // no OnPortClose from a component that goes away
    AfSafeSync().Unregister(dispatchId_);
}

void TAfCustomComPort::Open() {
    std::lock_guard g(lock_);
    // Opening a port that is already open does nothing and raises no second OnPortOpen.
    if (core_->Opened()) return;
    AfSafeSync().Enable(dispatchId_, true);
    BuildDCB(); // DTR and RTS set since the last build are in force from the first moment
    core_->ApplyDCB(dcb_);
    // Queue sizes and thread priorities are passed to the core before it opens; SetInBufSize and
    // SetOutBufSize refuse changes while the port is active.
    core_->SetInQueueSize(inBufSize_);
    core_->SetOutQueueSize(outBufSize_);
    core_->SetEventThreadPriority(eventPriority_);
    core_->SetWriteThreadPriority(writePriority_);
    // Cleared before opening, so the first events of the new session are not dropped by CoreEvent.
    closing_ = false;
    try {
        TWaitCursor wait;
        if (!devicePath_.isEmpty())
            core_->OpenDevice(devicePath_);
        else
            core_->OpenNumber(comNumber_);
    } catch (...) {
        AfSafeSync().Enable(dispatchId_, false);
        throw;
    }
    // Raised while lock_ is still held, because the guard lasts the whole method.
    if (OnPortOpen) OnPortOpen(this);
}

void TAfCustomComPort::Close() {
    {
        std::lock_guard g(lock_);
        // While set, CoreEvent drops events and ReceiveText, ClearInput and ClearOutput do
        // nothing.
        closing_ = true;
        AfSafeSync().Enable(dispatchId_, false);
        core_->ClosePort();
        closing_ = false; // nothing can arrive any more
    }
    // Last, because a listener may let go of the port (and so of this component).
    if (OnPortClose) OnPortClose(this);
}

bool TAfCustomComPort::Active() const {
    return core_->Opened();
}

void TAfCustomComPort::SendBuffer(const char* buffer, int size) {
    // The core reports free output space only when some handler could use it; CoreEvent filters
    // ceOutFree the same way.
    core_->SetReportOutFree(OnOutBufFree || OnSyncEvent || OnNonSyncEvent); // see CoreEvent
    if (!core_->SendBuffer(buffer, size))
        ReportError(
            QStringLiteral("Write data error [requested: %1, free: %2]").arg(size).arg(core_->OutputFree()));
}

void TAfCustomComPort::ReceiveText(QByteArray& text) {
    // Cleared first, so a closing port returns empty text.
    text.clear();
    if (closing_) return;
    // Read until the driver has no more, without asking for the count first:
    // one system call when nothing or little is waiting.
    constexpr int kChunk = 1024, kMaxChunks = 64;
    char chunk[kChunk];
    // At most 64 reads of 1024 bytes, which is 65536 bytes per call; a short read means the driver
    // is drained. With 2500 bytes waiting, the reads return 1024, 1024 and 452, and the loop
    // stops.
    for (int i = 0; i < kMaxChunks; ++i) {
        const int got = core_->ReceiveBuffer(chunk, kChunk);
        if (got <= 0) break;
        text.append(chunk, got);
        if (got < kChunk) break;
    }
}

int TAfCustomComPort::InputCount() {
    return core_->InputCount();
}
int TAfCustomComPort::OutputFree() {
    return core_->OutputFree();
}

void TAfCustomComPort::ClearInput() {
    if (!closing_) core_->ClearInput();
}
void TAfCustomComPort::ClearOutput() {
    if (!closing_) core_->ClearOutput();
}

uint32_t TAfCustomComPort::ModemStatus() {
    // A closed port reports 0, so CTS, DSR, RING and RLSD are all false.
    return Active() ? core_->ModemLines() : 0;
}
bool TAfCustomComPort::CTS() {
    return ModemStatus() & kAfMsCtsOn;
}
bool TAfCustomComPort::DSR() {
    return ModemStatus() & kAfMsDsrOn;
}
bool TAfCustomComPort::RING() {
    return ModemStatus() & kAfMsRingOn;
}
bool TAfCustomComPort::RLSD() {
    return ModemStatus() & kAfMsRlsdOn;
}

QString TAfCustomComPort::PortName() const {
    // A device path takes precedence; without one, comNumber_ 3 gives "COM3".
    return devicePath_.isEmpty() ? QStringLiteral("COM%1").arg(comNumber_) : devicePath_;
}

bool TAfCustomComPort::ShowPortDialog() {
    // Start from the settings in force on an open port, else from the component's own.
    TAfDCB dcb = Active() ? core_->DCB() : dcb_;
    const auto edit = TransportDialogs().editComPort;
    // False when no editor is registered or the user cancels, and then nothing is changed.
    if (!edit || !edit(PortName(), dcb)) return false;
    SetDCB(dcb);
    return true;
}

// --- properties ------------------------------------------------------------

void TAfCustomComPort::Reopen(const std::function<void()>& change) {
    std::lock_guard g(lock_);
    // Only a port that was open before the change is reopened, raising OnPortClose and OnPortOpen;
    // a closed port stays closed.
    const bool wasOpen = Active();
    if (wasOpen) Close();
    change();
    if (wasOpen) Open();
}

void TAfCustomComPort::SetComNumber(uint16_t v) {
    // The same number is skipped only when no device path is in use; otherwise setting it drops
    // the path.
    if (v == comNumber_ && devicePath_.isEmpty()) return;
    Reopen([&] {
        comNumber_ = v;
        devicePath_.clear();
    });
}

void TAfCustomComPort::SetDevicePath(const QString& path) {
    if (path == devicePath_) return;
    Reopen([&] {
        devicePath_ = path;
        // An empty path keeps comNumber_, so clearing the path falls back to the numbered port.
        if (!path.isEmpty()) comNumber_ = 0;
    });
}

void TAfCustomComPort::SetBaudRate(TAfBaudrate v) {
    if (v == baudRate_) return;
    baudRate_ = v;
    // A listed rate forgets the user rate, while SetUserBaudRate switches to brUser.
    if (v != brUser) userBaudRate_ = 0;
    UpdateDCB();
}

void TAfCustomComPort::SetUserBaudRate(uint32_t v) {
    if (v == userBaudRate_ && baudRate_ == brUser) return;
    userBaudRate_ = v;
    baudRate_ = brUser;
    UpdateDCB();
}

void TAfCustomComPort::SetDatabits(TAfDatabits v) {
    if (v == databits_) return;
    databits_ = v;
    UpdateDCB();
}

void TAfCustomComPort::SetParity(TAfParity v) {
    if (v == parity_) return;
    parity_ = v;
    UpdateDCB();
}

void TAfCustomComPort::SetStopbits(TAfStopbits v) {
    if (v == stopbits_) return;
    stopbits_ = v;
    UpdateDCB();
}

void TAfCustomComPort::SetFlowControl(TAfFlowControl v) {
    if (v == flowControl_) return;
    flowControl_ = v;
    UpdateXOnXOffLimits();
    UpdateDCB();
}

void TAfCustomComPort::SetOptions(TAfComOptions v) {
    if (v == options_) return;
    options_ = v;
    UpdateDCB();
}

void TAfCustomComPort::SetXOnChar(char v) {
    if (v == xonChar_) return;
    xonChar_ = v;
    UpdateDCB();
}

void TAfCustomComPort::SetXOffChar(char v) {
    if (v == xoffChar_) return;
    xoffChar_ = v;
    UpdateDCB();
}

void TAfCustomComPort::SetXOnLim(uint16_t v) {
    xonLim_ = v;
    // Keeps the two limits summing to inBufSize_: with 4096 and SetXOnLim(1024), xoffLim_ becomes
    // 3072. SetXOffLim does the mirror.
    xoffLim_ = uint16_t(inBufSize_ - v);
    UpdateDCB();
}

void TAfCustomComPort::SetXOffLim(uint16_t v) {
    xoffLim_ = v;
    xonLim_ = uint16_t(inBufSize_ - v);
    UpdateDCB();
}

// An open port switches the line alone; the block follows, so that the next
// open (a reconnect, a port change) puts the same state in force.
void TAfCustomComPort::SetDTR(bool v) {
    dtr_ = v;
    BuildDCB();
    if (Active()) core_->SwitchLine(v ? kAfSetDtr : kAfClrDtr);
}

void TAfCustomComPort::SetRTS(bool v) {
    rts_ = v;
    BuildDCB();
    if (Active()) core_->SwitchLine(v ? kAfSetRts : kAfClrRts);
}

void TAfCustomComPort::SetInBufSize(int v) {
    if (v == inBufSize_) return;
    if (Active()) ReportError(QStringLiteral("Port is not closed"));
    inBufSize_ = v;
    // Recomputes the limits from the new size, replacing any set through SetXOnLim or SetXOffLim.
    UpdateXOnXOffLimits();
    UpdateDCB();
}

void TAfCustomComPort::SetOutBufSize(int v) {
    if (v == outBufSize_) return;
    if (Active()) ReportError(QStringLiteral("Port is not closed"));
    outBufSize_ = v;
}

void TAfCustomComPort::SetEventThreadPriority(TAfThreadPriority p) {
    eventPriority_ = p;
    // Stored as well, because Open passes it to the core again.
    core_->SetEventThreadPriority(p);
}

void TAfCustomComPort::SetWriteThreadPriority(TAfThreadPriority p) {
    writePriority_ = p;
    core_->SetWriteThreadPriority(p);
}

void TAfCustomComPort::UpdateXOnXOffLimits() {
    if (flowControl_ == fwNone) {
        xonLim_ = xoffLim_ = 0;
    } else {
        // With inBufSize_ 4096, xonLim_ becomes 1024 and xoffLim_ 3072; without flow control, both
        // stay 0.
        xonLim_ = uint16_t(inBufSize_ / 4);
        xoffLim_ = uint16_t(inBufSize_ - xonLim_);
    }
}

void TAfCustomComPort::UpdateDCB() {
    BuildDCB();
    if (Active()) core_->ApplyDCB(dcb_);
}

void TAfCustomComPort::BuildDCB() {
    TAfDCB d{};
    d.DCBlength = sizeof(TAfDCB);
    // brUser uses userBaudRate_, and any other value indexes the table, so enumerator value 12
    // gives 115200.
    d.BaudRate = baudRate_ == brUser ? userBaudRate_ : kAfBaudRates[baudRate_];
    // Databits are stored as an offset from 4, so value 4 gives ByteSize 8; SetDCB subtracts 4
    // again.
    d.ByteSize = uint8_t(4 + databits_);
    d.Parity = uint8_t(parity_);
    d.StopBits = uint8_t(stopbits_);
    d.XonChar = xonChar_;
    d.XoffChar = xoffChar_;
    d.XonLim = xonLim_;
    d.XoffLim = xoffLim_;
    d.Flags = kDcbBinary;
    switch (flowControl_) {
    case fwNone:
        break;
    case fwXOnXOff:
        d.Flags |= kDcbOutX | kDcbInX;
        break;
    case fwRtsCts:
        d.Flags |= kDcbOutxCtsFlow | kDcbRtsHandshake;
        break;
    case fwDtrDsr:
        d.Flags |= kDcbOutxDsrFlow | kDcbDtrHandshake;
        break;
    }
    if (options_ & AfOption(coParityCheck)) d.Flags |= kDcbParity;
    if (options_ & AfOption(coDsrSensitivity)) d.Flags |= kDcbDsrSensitivity;
    if (options_ & AfOption(coIgnoreXOff)) d.Flags |= kDcbTXContinueOnXoff;
    if (options_ & AfOption(coErrorChar)) d.Flags |= kDcbErrorChar;
    if (options_ & AfOption(coStripNull)) d.Flags |= kDcbNull;
    // DTR or RTS is enabled only when that line does not carry the handshake chosen above.
    if (dtr_ && flowControl_ != fwDtrDsr) d.Flags |= kDcbDtrEnable;
    if (rts_ && flowControl_ != fwRtsCts) d.Flags |= kDcbRtsEnable;
    dcb_ = d;
}

void TAfCustomComPort::SetDCB(const TAfDCB& dcb) {
    // A block of another size throws before any field changes.
    if (dcb.DCBlength != sizeof(TAfDCB)) ReportError(QStringLiteral("Error setting parameters from DCB"));
    baudRate_ = brUser;
    userBaudRate_ = dcb.BaudRate;
    // A rate found in the table selects its enumerator; otherwise it is kept as a user rate. So
    // 115200 becomes index 12, and 100000 becomes brUser with 100000.
    for (int i = 0; i < 15; ++i) {
        if (kAfBaudRates[i] == dcb.BaudRate) {
            baudRate_ = TAfBaudrate(i);
            userBaudRate_ = 0;
            break;
        }
    }
    // Out-of-range values fall back to 8 data bits, no parity and one stop bit.
    databits_ = dcb.ByteSize >= 4 && dcb.ByteSize <= 8 ? TAfDatabits(dcb.ByteSize - 4) : db8;
    parity_ = dcb.Parity <= 4 ? TAfParity(dcb.Parity) : paNone;
    stopbits_ = dcb.StopBits <= 2 ? TAfStopbits(dcb.StopBits) : sbOne;
    auto has = [&](uint32_t pattern) { return (dcb.Flags & pattern) == pattern; };
    // Tested in this order, and both flags of a pair are needed: a block with only kDcbOutX gets
    // fwNone, and DTR/DSR wins when several pairs are present.
    if (has(kDcbOutxDsrFlow | kDcbDtrHandshake))
        flowControl_ = fwDtrDsr;
    else if (has(kDcbOutxCtsFlow | kDcbRtsHandshake))
        flowControl_ = fwRtsCts;
    else if (has(kDcbOutX | kDcbInX))
        flowControl_ = fwXOnXOff;
    else
        flowControl_ = fwNone;
    // Options are rebuilt from the flags alone; dtr_ and rts_ are not read back and keep their
    // values.
    options_ = 0;
    if (dcb.Flags & kDcbParity) options_ |= AfOption(coParityCheck);
    if (dcb.Flags & kDcbDsrSensitivity) options_ |= AfOption(coDsrSensitivity);
    if (dcb.Flags & kDcbTXContinueOnXoff) options_ |= AfOption(coIgnoreXOff);
    if (dcb.Flags & kDcbErrorChar) options_ |= AfOption(coErrorChar);
    if (dcb.Flags & kDcbNull) options_ |= AfOption(coStripNull);
    xonChar_ = dcb.XonChar;
    xoffChar_ = dcb.XoffChar;
    xonLim_ = dcb.XonLim;
    xoffLim_ = dcb.XoffLim;
    // Rebuilds from the fields, so the block in force is the normalised one rather than dcb
    // itself.
    UpdateDCB();
}

// --- events ------------------------------------------------------------------

// On the event thread.
void TAfCustomComPort::CoreEvent(TAfComPortCore*, TAfCoreEvent kind, uint32_t data) {
    if (closing_ || destroying_) return;
    if (OnNonSyncEvent) {
        OnNonSyncEvent(this, kind, data);
        // With OnNonSyncEvent set, only exceptions and device loss still go on to the
        // user-interface thread.
        if (kind != ceException && kind != ceDeviceLost) return;
    }
    // Nobody listens: spare the user-interface thread a hand-over after every write.
    if (kind == ceOutFree && !OnOutBufFree && !OnSyncEvent) return;
    {
        // One slot guarded by eventLock_, written here and read in SyncEvent on another thread; a
        // later write replaces the earlier one.
        std::lock_guard g(eventLock_);
        pendingKind_ = kind;
        pendingData_ = data;
    }
    AfSafeSync().Call(dispatchId_, kSyncLimitMs);
}

// On the user-interface thread.
void TAfCustomComPort::SyncEvent(int) {
    TAfCoreEvent kind;
    uint32_t data;
    {
        // Copied under the lock, and the handlers then run without it.
        std::lock_guard g(eventLock_);
        kind = pendingKind_;
        data = pendingData_;
    }
    // Checked after the copy, so a close that happened after the hand-over drops the event.
    if (closing_ || destroying_) return;
    if (OnSyncEvent) OnSyncEvent(this, kind, data);
    switch (kind) {
    case ceOutFree:
        if (OnOutBufFree) OnOutBufFree(this);
        break;
    case ceLineEvent: {
        if ((data & kAfEvRxChar) && OnDataRecived) OnDataRecived(this, InputCount());
        // Errors are taken on every line event, whether or not kAfEvErr is set or anyone listens.
        const uint32_t errors = core_->TakeErrors();
        if ((data & kAfEvErr) && OnLineError) OnLineError(this, errors);
        if ((data & kAfEvCts) && OnCTSChanged) OnCTSChanged(this);
        if ((data & kAfEvDsr) && OnDSRChanged) OnDSRChanged(this);
        if ((data & kAfEvRing) && OnRINGDetected) OnRINGDetected(this);
        if ((data & kAfEvRlsd) && OnRLSDChanged) OnRLSDChanged(this);
        break;
    }
    case ceNeedReadData:
        // Here the byte count comes in data rather than from InputCount.
        if (OnDataRecived) OnDataRecived(this, int(data));
        break;
    case ceException:
        // Reaches the user-interface thread even when OnNonSyncEvent is set, and is raised there
        // with the core's text.
        throw EAfComPortCoreError(core_->ExceptionText());
    case ceDeviceLost:
        // The device is gone: close cleanly so that it can be opened again later.
        Close();
        break;
    }
}
