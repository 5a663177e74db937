/*
 * Runs one Ralvo module for a device window. Open, Attach or AttachToStack build or join a Tessel
 * stack holding a new TRalvo, and TearDown undoes whichever was built. DoLoad connects, identifies
 * the module and fills the panel host in a fixed order: info, output settings, counters, names.
 * Refresh then polls states part by part on each tick. features_ starts at 0xFF and loses bits as
 * identification or an acknowledgement of 2 shows a part is missing, so later loads and rounds
 * skip that part. PanelAction turns panel gestures into output commands and reports failures
 * through onCommError_.
 */
#include "u_RalvoAgreg.h"

#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_TesselStack.h"

#include <algorithm>

namespace {
// Thrown alone when GetInfo fails but the device's last error is rrOk, so RaiseCommError has
// nothing to add.
const QString kNoInfo = QStringLiteral("Nelze zjískat informace o Ralvu.");
} // namespace

// A type text that claims more would only cost a long load.
int TRalvoAgreg::Inputs() const {
    // An unidentified count of -1 becomes 0; a claimed 200 inputs becomes 128.
    return std::clamp(info_.inputCount, 0, kMaxInputs);
}
int TRalvoAgreg::Outputs() const {
    // Capped at 127 because output numbers are sent in 7 bits.
    return std::clamp(info_.outputCount, 0, kMaxOutputs);
}

TRalvoAgreg::~TRalvoAgreg() {
    // Releases the stack's hold on the device before the members are destroyed.
    TearDown();
}

// Example: with pollMs 200 the band is 600..800, so currentMs 1000 becomes 800 and 700 stays 700.
// With pollMs 50 the band is 150..200, so 200 stays 200, but the final clamp raises it to 500.
int NextRefreshInterval(int currentMs, int64_t pollMs) {
    int64_t next = currentMs;
    if (next < 3 * pollMs)
        next = 3 * pollMs;
    else if (next > 4 * pollMs)
        next = 4 * pollMs;
    return int(std::clamp<int64_t>(next, 500, 10000));
}

void TRalvoAgreg::TearDown() {
    // A shared stack only loses this session's device; its transport stays open for the other
    // modules on it.
    if (stack_ && sharedStack_) {
        if (device_) stack_->RemoveDevice(ITesselStackDevicePtr(device_.get()));
    } else if (stack_) {
        // An owned stack also has its transport closed and detached, so the next Attach starts
        // from a closed link.
        const ICommunicationInterfacePtr intf = stack_->GetCommInterface();
        if (intf && intf->GetActive()) intf->Close();
        stack_->SetCommInterface(nullptr);
        if (device_) stack_->RemoveDevice(ITesselStackDevicePtr(device_.get()));
    }
    // Clears the device's back pointer so IsConnected and Connect see no stack even if someone
    // else still holds the device.
    if (device_) device_->SetStack(nullptr);
    device_.reset();
    stack_.reset();
    sharedStack_ = false;
}

void TRalvoAgreg::Open(const QString& connString, uint8_t address) {
    TearDown();
    ICommunicationInterfacePtr intf;
    // A connection string the factory rejects throws with the factory's own error text appended.
    if (!CreateCommInterface(connString, intf))
        throw ERalvoError(QStringLiteral("Chyba při inicializaci komunikačního rozhraní.\r\n") +
                          LastFactoryError());
    // Attach tears down again, which finds nothing left to release.
    Attach(intf, address);
}

void TRalvoAgreg::Attach(const ICommunicationInterfacePtr& intf, uint8_t address) {
    TearDown();
    // The stack is owned by this session (sharedStack_ stays false), so TearDown will close intf.
    const auto stack = New<TTesselStack>();
    const auto ralvo = New<TRalvo>(address);
    // The stored observer is handed to every stack built here, including one set before any stack
    // existed.
    stack->SetTrafficObserver(trafficObserver_);
    stack->SetCommInterface(intf);
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    stack_ = ITesselStackPtr(stack.get());
    device_ = IRalvoPtr(ralvo.get());
}

void TRalvoAgreg::AttachToStack(const ITesselStackPtr& stack, uint8_t address) {
    TearDown();
    const auto ralvo = New<TRalvo>(address);
    // The caller's stack keeps its own transport and observer; none are set here.
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    stack_ = stack;
    device_ = IRalvoPtr(ralvo.get());
    sharedStack_ = true;
}

void TRalvoAgreg::SetTrafficObserver(std::shared_ptr<ITrafficObserver> observer) {
    trafficObserver_ = std::move(observer);
    // Only a TTesselStack takes an observer; another stack type keeps its own.
    if (auto* stack = dynamic_cast<TTesselStack*>(stack_.get())) stack->SetTrafficObserver(trafficObserver_);
}

ICommunicationInterfacePtr TRalvoAgreg::Transport() const {
    return stack_ ? stack_->GetCommInterface() : ICommunicationInterfacePtr();
}

bool TRalvoAgreg::IsConnected() {
    if (!device_) return false;
    // Goes through the device's stack pointer, which TearDown clears, so this is false after a
    // teardown.
    const ITesselStackPtr stack = device_->GetStack();
    if (!stack) return false;
    const ICommunicationInterfacePtr intf = stack->GetCommInterface();
    return intf && intf->GetActive();
}

// The failed connection's message, with how to get access when the account
// may not use the device.
QString TRalvoAgreg::NotConnectedText() {
    QString text = QStringLiteral("Nelze se připojit k zařízení.");
    const ITesselStackPtr stack = device_ ? device_->GetStack() : ITesselStackPtr();
    const ICommunicationInterfacePtr intf = stack ? stack->GetCommInterface() : ICommunicationInterfacePtr();
    const QString problem = intf ? intf->GetOpenProblem() : QString();
    if (!problem.isEmpty()) text += QStringLiteral("\r\n") + problem;
    return text;
}

bool TRalvoAgreg::Connect() {
    if (!device_) return false;
    const ITesselStackPtr stack = device_->GetStack();
    if (!stack) return false;
    const ICommunicationInterfacePtr intf = stack->GetCommInterface();
    // Opens the transport only; identification happens later in LoadModuleInfo.
    return intf && intf->Open();
}

void TRalvoAgreg::RaiseCommError(const QString& prefix) {
    // Without a device the generic rrNone text is used.
    if (!device_) throw ERalvoError(prefix + QStringLiteral("\r\n") + CommErrorText(rrNone, -1));
    // Returns without throwing on rrOk, so callers must throw their own fallback, as
    // LoadModuleInfo does.
    if (device_->GetLastError() == rrOk) return;
    throw ERalvoError(prefix + QStringLiteral("\r\n") + device_->GetLastErrorText());
}

bool TRalvoAgreg::Load(const QString& connString, uint8_t address) {
    return DoLoad([&] {
        // An empty connString skips Open and reuses the current device and link.
        if (!connString.isEmpty()) Open(connString, address);
    });
}

bool TRalvoAgreg::LoadWith(const ICommunicationInterfacePtr& intf, uint8_t address) {
    return DoLoad([&] { Attach(intf, address); });
}

bool TRalvoAgreg::DoLoad(const std::function<void()>& attach) {
    // Restore runs on every exit, including throws, so the progress window is hidden and EndLoad
    // always pairs BeginLoad. It captures host_ as it was at the start.
    struct Restore {
        IRalvoPanelHost* host;
        ~Restore() {
            if (host) {
                host->HideInfo();
                host->EndLoad();
            }
        }
    } restore{host_};
    if (host_) host_->BeginLoad();
    attach();
    if (host_)
        host_->ShowInfo(QStringLiteral("Stahování informací o Ralvu ..."),
                        QStringLiteral("Připojování ke Ralvu ..."));
    // All features are assumed until identification and the loads clear them.
    features_ = 0xFF;
    // Panels are emptied first, so a load that throws leaves none showing.
    if (host_) host_->SetCount(0, 0);
    if (!IsConnected() && !Connect()) throw ERalvoError(NotConnectedText());
    if (host_) host_->SetInfoText(QStringLiteral("Načítání Ralva ..."));
    // Must precede SetCount and the part loads, since Inputs(), Outputs() and features_ depend on
    // info_.
    LoadModuleInfo();
    if (!host_) throw ERalvoError(QStringLiteral("Panel not created."));
    host_->SetCount(Inputs(), Outputs());
    LoadOutputSettings();
    LoadCounters();
    LoadNames(true);
    LoadNames(false);
    host_->SetInfoText(QStringLiteral("..."));
    host_->FinishLoad();
    return true;
}

void TRalvoAgreg::LoadModuleInfo() {
    TRalvoInfo info;
    if (!device_->GetInfo(info)) {
        RaiseCommError(kNoInfo);
        throw ERalvoError(kNoInfo);
    }
    info_ = info;
    // Without inputs, counters are dropped as well as input names and states.
    if (info_.outputCount <= 0) features_ &= uint8_t(~(ffOutputNames | ffOutputs));
    if (info_.inputCount <= 0) features_ &= uint8_t(~(ffInputNames | ffCounters | ffInputs));
    if (info_.thermometerCount <= 0) features_ &= uint8_t(~ffThermometer);
    if (device_->CountersUnsupported()) features_ &= uint8_t(~ffCounters);
    uint16_t product = 0, serial = 0;
    uint32_t extra = 0;
    // The serial number stays empty when the manufacturer data cannot be read.
    serialNumber_ = device_->ReadMfgData(product, serial, extra) ? QString::number(serial) : QString();
}

void TRalvoAgreg::LoadOutputSettings() {
    host_->SetInfoText(QStringLiteral("Načítání informací o vstupech a výstupech ..."));
    const int outputs = Outputs();
    // Even when skipped here, the per-output defaults are not set.
    if (!(features_ & ffOutputs) || outputs == 0) return;
    AByte modes;
    if (!device_->ReadAllOutputModes(modes)) {
        // Only an acknowledgement of 2 marks output modes unsupported; any failure also skips
        // pulses and thermostats.
        if (device_->GetLastAck() == 2) features_ &= uint8_t(~ffOutputModes);
        return;
    }
    AInteger numbers;
    ARalvoThermostatSettings thermostats;
    const bool haveThermostats = device_->ReadAllThermostats(numbers, thermostats);
    ASingle pulses;
    const bool havePulses = device_->ReadAllPulses(pulses);
    for (int i = 0; i < outputs; ++i) {
        if (i < modes.size()) host_->SetOutputMode(i, modes[i]);
        if (havePulses)
            host_->SetPulseTime(i, i < pulses.size() ? pulses[i] : 0.5f);
        else
            host_->SetPulseTime(i, 0.5f);
    }
    if (haveThermostats) {
        // Each record names its output; records for outputs the module lacks are dropped.
        for (qsizetype k = 0; k < numbers.size(); ++k)
            if (numbers[k] >= 1 && numbers[k] <= outputs)
                host_->SetThermostat(numbers[k] - 1, thermostats[k]);
    }
}

void TRalvoAgreg::LoadCounters() {
    // One round reads counter configs and values. The unsupported check runs before the result
    // test because a refused counter request sets that flag even on failure.
    const bool ok = device_->RefreshAll(false, false, true, true);
    if (device_->CountersUnsupported()) features_ &= uint8_t(~ffCounters);
    if (!ok) return;
    const int inputs = Inputs();
    for (int i = 1; i <= inputs; ++i) {
        bool rising = false, falling = false;
        if (device_->GetCounterConfig(i, rising, falling))
            host_->SetCounterMode(i - 1, uint8_t((rising ? 1 : 0) | (falling ? 2 : 0)));
        uint32_t value = 0;
        if (device_->GetCounter(i, value)) host_->SetCounter(i - 1, value);
    }
}

void TRalvoAgreg::LoadNames(bool outputs) {
    const int count = outputs ? Outputs() : Inputs();
    const uint8_t flag = outputs ? ffOutputNames : ffInputNames;
    for (int i = 1; i <= count; ++i) {
        host_->SetInfoText((outputs ? QStringLiteral("Načítání informací o výstupu #")
                                    : QStringLiteral("Načítání informací o vstupu #")) +
                           QString::number(i));
        const QString def =
            (outputs ? QStringLiteral("Output ") : QStringLiteral("Intput ")) + QString::number(i);
        QString name = def;
        uint8_t kind = 0;
        bool named = false;
        if (features_ & flag) {
            named = outputs ? device_->ReadOutputName(i, name, kind) : device_->ReadInputName(i, name, kind);
            if (!named) {
                name = def;
                // Once ack 2 clears the flag, the remaining entries skip the request and keep
                // default names.
                if (device_->GetLastAck() == 2) features_ &= uint8_t(~flag);
            }
        }
        if (outputs)
            host_->SetOutputName(i - 1, name, named && kind == 1, named && kind == 2);
        else
            host_->SetInputName(i - 1, name, named && kind == 1, named && kind == 2);
    }
    // Reported once, after every entry has been given a name.
    if (!(features_ & flag)) {
        if (outputs)
            host_->OutputNamesNotSupported();
        else
            host_->InputNamesNotSupported();
    }
}

bool TRalvoAgreg::Refresh(const std::function<void()>& between) {
    if (!device_) return false;
    // A snapshot: parts cleared during this round are still gathered from the stored states below.
    const uint8_t f = features_;
    roundError_ = rrOk;
    // Part by part, in the device's order: a module that stopped answering ends
    // the round at its first silent part, so a tick waits out one answer time-out
    // instead of one per part.
    const bool parts[4][4] = {{bool(f & ffOutputs), false, false, false},
                              {false, bool(f & ffInputs), false, false},
                              {false, false, false, bool(f & ffCounters)},
                              {false, false, bool(f & ffCounters), false}};
    bool allRead = true;
    for (const auto& p : parts) {
        if (!(p[0] || p[1] || p[2] || p[3])) continue;
        const bool read = device_->RefreshAll(p[0], p[1], p[2], p[3]);
        const uint8_t error = device_->GetLastError();
        if (between) between();
        if (read) continue;
        allRead = false;
        roundError_ = error;
        // Only a time-out ends the round; other failures record their error and go on to the next
        // part.
        if (error == rrTimeout) break;
    }
    // A module that refuses counters is polled without them from the next tick.
    if (device_->CountersUnsupported()) features_ &= uint8_t(~ffCounters);
    // values_ keeps the previous round's values when any part failed.
    if (!allRead) return false;
    TModuleValues values;
    if (f & ffOutputs)
        for (int i = 1; i <= Outputs(); ++i) {
            bool st = false;
            const bool got = device_->GetOutputState(i, st);
            // Unknown states are stored as false so each list has one entry per counted item.
            values.outputs.append(got && st);
            if (got && host_) host_->SetOutputState(i - 1, st);
        }
    if (f & ffInputs)
        for (int i = 1; i <= Inputs(); ++i) {
            bool st = false;
            const bool got = device_->GetInputState(i, st);
            values.inputs.append(got && st);
            if (got && host_) host_->SetInputState(i - 1, st);
        }
    if (f & ffCounters)
        for (int i = 1; i <= Inputs(); ++i) {
            uint32_t v = 0;
            const bool got = device_->GetCounter(i, v);
            values.counters.append(v);
            if (got && host_) host_->SetCounter(i - 1, v);
        }
    // Reads live features_, not the snapshot, and always asks sensor 1. "!" is shown when there is
    // no thermometer or the read fails.
    if (features_ & ffThermometer) {
        float c = 0;
        if (device_->ReadTemperature(1, c)) {
            values.hasTemperature = true;
            values.temperature = c;
            temperatureText_ = host_ ? host_->FormatTemperature(c) : QString::number(double(c), 'f', 1);
        } else {
            temperatureText_ = QStringLiteral("!");
            if (device_->GetLastAck() == 2) features_ &= uint8_t(~ffThermometer);
        }
    } else {
        temperatureText_ = QStringLiteral("!");
    }
    values_ = std::move(values);
    return true;
}

void TRalvoAgreg::PanelAction(int outputNumber, uint8_t action, uint8_t phase) {
    if (device_) {
        bool requested = false, ok = false;
        // Action 0 switches on and 1 off; phase 1 of these gestures sends nothing.
        if ((action == 0 || action == 1) && phase != 1) {
            requested = true;
            ok = device_->SetOutput(outputNumber, action == 0, 0, true);
        } else if (action == 2) {
            requested = true;
            // Action 2 sends the output number with instruction 0x25.
            ok = device_->Exec25(uint8_t(outputNumber));
        }
        if (requested && ok) {
            bool st = false;
            // Reads back the module's real state so the panel does not just echo the command.
            ok = device_->ReadOutput(outputNumber, st);
            if (ok && host_) host_->SetOutputState(outputNumber - 1, st);
        }
        // A failed command or failed read-back is reported; gestures that sent nothing are not.
        if (requested && !ok && onCommError_) onCommError_(this);
    }
    // Runs for every gesture, even without a device.
    if (onPanelAction_) onPanelAction_(this, outputNumber, action, phase);
}
