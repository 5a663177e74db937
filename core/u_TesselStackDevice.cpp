/*
 * Handles request and answer traffic for one module address on a stack. Each request is tagged
 * with a signature taken from a per-device table, with allocation moving round-robin through the
 * table. A waiting request goes through the stack's Transaction and frees its signature on return.
 * A non-waiting request stores a handler in its table entry, sends, and is completed later when
 * the stack routes the answer to ProcessFrame and AnswerReceived. The instruction-specific helpers
 * are built on Ask, and the address-changing commands update address_ only after the module has
 * accepted the change.
 */
#include "u_TesselStackDevice.h"

#include "u_ModuleText.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <algorithm>
#include <thread>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

const std::array<int, 12> kSpeedTable = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Returns the table index as the speed code sent to the module, for example 9600 gives 6. Any rate
// not in the table gives -1, which SetCommParams rejects.
int SpeedCodeOf(int baudRate) {
    const auto it = std::find(kSpeedTable.begin(), kSpeedTable.end(), baudRate);
    return it == kSpeedTable.end() ? -1 : int(it - kSpeedTable.begin());
}

namespace {
// A function-local static, so the default warning notifier is built on first use;
// SetSigOverloadNotifier replaces it for every device.
std::function<void()>& SigOverloadNotifier() {
    static std::function<void()> notifier = [] { qCWarning(lcLink) << "SIG stack overload"; };
    return notifier;
}

// Reads two bytes as a big-endian value, for example 0x01 0x02 gives 258; the caller must make
// sure that at+1 is inside d.
uint16_t BE16(const QByteArray& d, int at) { return uint16_t((uint8_t(d[at]) << 8) | uint8_t(d[at + 1])); }
} // namespace

// rrOk maps to an empty string, and only rrBadAck includes the acknowledge code in its text.
QString CommErrorText(uint8_t lastError, int lastAck) {
    switch (lastError) {
    case rrOk:
        return {};
    case rrTimeout:
        return QStringLiteral("Zařízení neodpovídá (Timeout).");
    case rrBadFrame:
        return QStringLiteral("Chyba v datech v odpovědi.");
    case rrBadAck:
        return QStringLiteral("Chybný kód odpovědi (ACK %1).").arg(lastAck);
    case rrDataError:
        return QStringLiteral("Chyba v komunikaci.");
    case rrBadText:
        return QStringLiteral("Text nelze do zařízení uložit.");
    default:
        return QStringLiteral("Neznámá chyba v komunikaci.");
    }
}

void SetSigOverloadNotifier(std::function<void()> notifier) { SigOverloadNotifier() = std::move(notifier); }

TTesselStackDevice::TTesselStackDevice(uint8_t address) : address_(address) {}

TTesselStackDevice::~TTesselStackDevice() = default;

ITesselStackPtr TTesselStackDevice::GetStack() {
    std::lock_guard g(stackLock_);
    return stack_.Lock();
}

void TTesselStackDevice::SetStack(const ITesselStackPtr& stack) {
    std::lock_guard g(stackLock_);
    stack_ = TWeakIntfPtr<ITesselStack>(stack);
}

void TTesselStackDevice::ClearErrors() {
    SetLastError(rrNone);
    SetLastAck(-1);
    std::lock_guard g(errorTextLock_);
    errorText_.clear();
}

void TTesselStackDevice::SetLastErrorText(uint8_t e, const QString& text) {
    SetLastError(e);
    std::lock_guard g(errorTextLock_);
    errorText_ = text;
}

// Text stored through SetLastErrorText takes precedence over the text derived from the error and
// acknowledge codes.
QString TTesselStackDevice::GetLastErrorText() {
    {
        std::lock_guard g(errorTextLock_);
        if (!errorText_.isEmpty()) return errorText_;
    }
    return CommErrorText(lastError_, lastAck_);
}

// Starting at the current counter, steps through the table until Usable accepts an entry. Each
// time the counter passes 255 it wraps to 0 and counts a turn; on the fifth turn the overload
// notifier fires, at most once per device.
uint8_t TTesselStackDevice::AllocateSignature(uint8_t instruction, int timeoutMs) {
    std::unique_lock g(sigLock_);
    int turns = 0;
    for (;;) {
        const int64_t now = TickCountMs();
        if (Usable(sigTable_[sigCounter_], now)) break;
        if (sigCounter_ == 255) {
            ++turns;
            if (turns == 5 && !overloadShown_) {
                overloadShown_ = true;
                SigOverloadNotifier()();
            }
            // Every entry is busy: sleep until the earliest one expires
            // instead of spinning through the table.
            int64_t earliest = INT64_MAX;
            for (const auto& e : sigTable_)
                if (!e.free) earliest = std::min(earliest, e.expires);
            // Sleeps until just past the earliest expiry, kept between 1 and 50 ms. For example,
            // an entry expiring 20 ms from now gives a 21 ms sleep; with no busy entry at all the
            // sleep is 50 ms.
            const int64_t wait = std::clamp<int64_t>(earliest - now + 1, 1, 50);
            // The lock is released during the sleep so that ReleaseSignature and AnswerReceived
            // can free entries meanwhile.
            g.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            g.lock();
        }
        sigCounter_ = uint8_t(sigCounter_ + 1);
    }
    TTesselStackItemSIG& e = sigTable_[sigCounter_];
    e = TTesselStackItemSIG{};
    e.free = false;
    e.instruction = instruction;
    e.sentAt = QDateTime::currentMSecsSinceEpoch(); // cheap: no time-zone work on every request
    // The expiry uses TickCountMs, the same clock the busy-table wait above compares against;
    // sentAt uses wall-clock time.
    e.expires = TickCountMs() + timeoutMs;
    return sigCounter_;
}

void TTesselStackDevice::ReleaseSignature(uint8_t sig) {
    std::lock_guard g(sigLock_);
    TTesselStackItemSIG& e = sigTable_[sig];
    e = TTesselStackItemSIG{};
    // expires is set to 0 so the entry counts as past its time, whatever the default is.
    e.expires = 0;
}

// A negative timeout means the global default. No signature is taken when there is no stack. In
// wait mode the result is true only for a valid, parsable answer that carries the request's
// signature; a nonzero acknowledge still returns true but sets rrBadAck.
bool TTesselStackDevice::Request(uint8_t instruction, const QByteArray& data, const TAnswerHandler& handler,
                                 bool wait, int timeoutMs, TTesselFormat97& answer) {
    ClearErrors();
    const ITesselStackPtr stack = GetStack();
    if (timeoutMs < 0) timeoutMs = g_DefaultAnswerTimeout.load();
    if (!stack) return false;
    if (wait) {
        const uint8_t sig = AllocateSignature(instruction, timeoutMs);
        bool result = false;
        QByteArray frame;
        if (!stack->Transaction(address_, sig, timeoutMs, frame, data, instruction)) {
            SetLastError(rrTimeout);
        } else if (ValidateFrame(frame) != 0) {
            // An empty frame here counts as a timeout rather than as a bad frame.
            SetLastError(frame.isEmpty() ? rrTimeout : rrBadFrame);
        } else {
            try {
                answer = ParseFrame(frame);
                SetLastAck(answer.instruction);
                // An answer with another signature leaves the result false, but its acknowledge
                // code has already been recorded.
                if (answer.signature == sig) {
                    SetLastError(answer.instruction == 0 ? rrOk : rrBadAck);
                    result = true;
                }
            } catch (const ETesselFrameError&) {
                SetLastError(rrBadFrame); // an 8-byte frame validates but has no room for its fields
            }
        }
        // Released on every outcome of the wait path, so a failed transaction never keeps its
        // entry busy.
        ReleaseSignature(sig);
        return result;
    }
    const uint8_t sig = AllocateSignature(instruction, timeoutMs);
    if (handler) {
        // The handler receives the request as a parsed frame, rebuilt from the same bytes that
        // Send will transmit.
        const TTesselFormat97 request = ParseFrame(BuildFrame(address_, sig, instruction, data));
        std::lock_guard g(sigLock_);
        sigTable_[sig].handler = handler;
        sigTable_[sig].request = request;
    }
    answer = TTesselFormat97{};
    return stack->Send(address_, sig, data, instruction);
}

// In wait mode a nonzero acknowledge counts as failure. In the other mode answerData receives
// empty data, because Request resets the answer.
bool TTesselStackDevice::RequestChecked(uint8_t instruction, const QByteArray& data, const TAnswerHandler& handler,
                                        bool wait, int timeoutMs, QByteArray& answerData) {
    TTesselFormat97 answer;
    if (!Request(instruction, data, handler, wait, timeoutMs, answer)) return false;
    if (wait && answer.instruction != 0) return false;
    answerData = answer.data;
    return true;
}

bool TTesselStackDevice::Ask(uint8_t instruction, const QByteArray& data, QByteArray& answerData) {
    return RequestChecked(instruction, data, {}, true, g_DefaultAnswerTimeout.load(), answerData);
}

void TTesselStackDevice::ProcessFrame(const TTesselFormat97& frame) {
    if (IsAnswerCode(frame.instruction))
        AnswerReceived(frame);
    else if (IsAutomaticMessageCode(frame.instruction))
        AutoMessage(frame);
}

// Finds the request by the frame's signature; an answer whose entry is already free is dropped.
// The handler runs while sigLock_ is held, and afterwards the entry is cleared for reuse.
void TTesselStackDevice::AnswerReceived(const TTesselFormat97& frame) {
    std::lock_guard g(sigLock_);
    TTesselStackItemSIG& e = sigTable_[frame.signature];
    if (e.free) return;
    e.answer = frame;
    if (e.handler) e.handler(e.request, frame);
    e = TTesselStackItemSIG{};
}

bool TTesselStackDevice::ExecE3() { return Ask(0xE3); }

// The fields are split on ';' using 1-based positions. For example, "ABC;v1.2;X" gives name "ABC",
// version "1.2" (everything up to and including the 'v' is removed), and suffix "X". With no ';'
// at all the name comes out empty.
bool TTesselStackDevice::ReadType() {
    QByteArray data;
    if (!Ask(0xF3, {}, data)) {
        typeName_.clear();
        version_.clear();
        typeSuffix_.clear();
        identified_ = false;
        return false;
    }
    // 1-based positions as the type text is laid out: name; version; suffix
    const QString s = ModuleBytesToText(data);
    auto copy = [&](qsizetype from1, qsizetype to1) { // inclusive, 1-based
        return to1 < from1 ? QString() : s.mid(from1 - 1, to1 - from1 + 1).trimmed();
    };
    const qsizetype p1 = s.indexOf(QLatin1Char(';')) + 1 + 1;
    typeName_ = copy(1, p1 - 2);
    const qsizetype p2 = s.indexOf(QLatin1Char(';'), p1 - 1) + 1 + 1;
    QString version = copy(p1, p2 - 2);
    const qsizetype v = version.indexOf(QLatin1Char('v'));
    if (v >= 0) version.remove(0, v + 1);
    version_ = version;
    const qsizetype p3 = s.indexOf(QLatin1Char(';'), p2 - 1) + 1 + 1;
    typeSuffix_ = p3 > 1 ? copy(p2, p3 - 2) : copy(p2, s.size());
    identified_ = true;
    return true;
}

bool TTesselStackDevice::ReadOptionF1(uint8_t& value) {
    QByteArray d;
    if (!Ask(0xF1, {}, d)) return false;
    // A reply with no data reads as 0.
    value = d.isEmpty() ? 0 : uint8_t(d[0]);
    optionByte_ = value;
    return true;
}

bool TTesselStackDevice::WriteOptionE1(uint8_t value) {
    if (!Ask(0xE1, QByteArray(1, char(value)))) return false;
    optionByte_ = value;
    return true;
}

bool TTesselStackDevice::ReadUserData(QByteArray& data) { return Ask(0xF2, {}, data); }

// Sends a 0 byte, then at most 16 bytes of text, then a 0 terminator only when the text is shorter
// than 16. For example, "AB" sends 00 'A' 'B' 00.
bool TTesselStackDevice::WriteUserData(const QByteArray& text) {
    QByteArray d(1, '\0');
    d += text.left(16);
    if (text.size() < 16) d += '\0';
    return Ask(0xE2, d);
}

bool TTesselStackDevice::ReadTypeRaw(QByteArray& data) { return Ask(0xF3, {}, data); }

bool TTesselStackDevice::ReadFlagFE(bool& value) {
    QByteArray d;
    if (!Ask(0xFE, {}, d)) return false;
    // An empty reply still returns true and leaves value unchanged.
    if (!d.isEmpty()) value = d[0] != 0;
    return true;
}

bool TTesselStackDevice::WriteFlagEE(bool value) { return Ask(0xEE, QByteArray(1, value ? '\x01' : '\x00')); }

bool TTesselStackDevice::ReadMfgData(uint16_t& product, uint16_t& serial, uint32_t& extra) {
    QByteArray d;
    if (!Ask(0xFA, {}, d) || d.size() < 8) return false;
    product = BE16(d, 0);
    serial = BE16(d, 2);
    // Bytes 4 to 7 form one big-endian 32-bit value.
    extra = (uint32_t(BE16(d, 4)) << 16) | BE16(d, 6);
    return true;
}

bool TTesselStackDevice::ReadAddress(uint8_t& address) {
    QByteArray d;
    const bool ok = Ask(0xF0, {}, d);
    // address_ changes only when the reply has both bytes; the caller always gets the current
    // address_, even when the request fails.
    if (ok && d.size() >= 2) address_ = uint8_t(d[0]);
    address = address_;
    return ok;
}

bool TTesselStackDevice::ReadCommParams(uint8_t& address, int& baudRate) {
    QByteArray d;
    const bool ok = Ask(0xF0, {}, d);
    if (ok && d.size() >= 2) {
        address_ = uint8_t(d[0]);
        const uint8_t code = uint8_t(d[1]);
        // A speed code beyond the table gives 0; baudRate is left unchanged when the reply is
        // short or the request fails.
        baudRate = code < kSpeedTable.size() ? kSpeedTable[code] : 0;
    }
    address = address_;
    return ok;
}

// Reads the current parameters so that byte 1, the speed code, is sent back unchanged. E4 and E0
// both go to the old address, and address_ changes only after E0 succeeds.
bool TTesselStackDevice::ChangeAddress(uint8_t newAddress) {
    QByteArray d;
    if (!Ask(0xF0, {}, d)) return false;
    if (d.size() < 2) {
        SetLastError(rrDataError);
        return false;
    }
    address_ = uint8_t(d[0]);
    d[0] = char(newAddress);
    if (!Ask(0xE4)) return false;
    if (!Ask(0xE0, d)) return false;
    address_ = newAddress;
    return true;
}

// Only rates listed in kSpeedTable are accepted; address_ changes only after E0 succeeds.
bool TTesselStackDevice::SetCommParams(uint8_t newAddress, int baudRate) {
    const int code = SpeedCodeOf(baudRate);
    if (code < 0) return false;
    if (!Ask(0xE4)) return false;
    QByteArray d;
    d.append(char(newAddress)).append(char(code));
    if (!Ask(0xE0, d)) return false;
    address_ = newAddress;
    return true;
}

bool TTesselStackDevice::SetAddressByMfgData(uint16_t product, uint16_t serial, uint8_t newAddress) {
    const uint8_t remembered = address_;
    // When the address really changes and the current one is below kUniversalAddress, the request
    // is sent to kUniversalAddress instead of the old address.
    if (remembered != newAddress && remembered < kUniversalAddress) address_ = kUniversalAddress;
    QByteArray d;
    d.append(char(product >> 8)).append(char(product & 0xFF)).append(char(serial >> 8)).append(char(serial & 0xFF));
    // The module must learn the address it is to take, so it follows the
    // manufacturing data.
    d.append(char(newAddress));
    QByteArray ignored;
    // With address_ equal to 255 the request is sent without waiting, so success then means only
    // that the send went through.
    const bool wait = address_ < 255;
    const bool ok = RequestChecked(0xEB, d, {}, wait, g_DefaultAnswerTimeout.load(), ignored);
    address_ = ok ? newAddress : remembered;
    return ok;
}

// Unlike RequestChecked, a nonzero acknowledge is handed back in ack instead of making the call
// fail.
bool TTesselStackDevice::RequestRaw(uint8_t instruction, const QByteArray& data, int timeoutMs, uint8_t& ack,
                                    QByteArray& answerData) {
    TTesselFormat97 answer;
    if (!Request(instruction, data, {}, true, timeoutMs, answer)) return false;
    ack = answer.instruction;
    answerData = answer.data;
    return true;
}
