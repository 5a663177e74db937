/*
 * Implements the ralvo command-line tool. ParseArgs splits the global options from the command and
 * its arguments. Cli::Run either hands eth to its own handler or opens the transport, stack and
 * one TRalvo device and dispatches the command. Each command checks its arguments with
 * CommandArgs, usually identifies the module, makes its requests and prints each result through
 * Emit, as plain text or one JSON object per line. Errors travel as exceptions, which RunRalvoCli
 * turns into exit status 2 with the usage text, or 1 with the message.
 */
#include "u_Cli.h"

#include "u_CliEth.h"

#include "u_ChangeLog.h"
#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_FrameText.h"
#include "u_Helpers.h"
#include "u_Providers.h"
#include "u_RalvoDevice.h"
#include "u_TesselStack.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <csignal>
#include <mutex>
#include <optional>

namespace {

// Exit statuses as RalvoCliUsage states them.
constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

using EUsage = ECliUsage;

// A failed device request; the message is the device's error text.
class EDeviceFailure : public ERalvoError {
public:
    using ERalvoError::ERalvoError;
};

// Global options; every argument after the first non-option word goes into rest.
struct Options {
    QString conn;
    // The default is the universal address, which the usage text describes as any module.
    uint8_t addr = kUniversalAddress;
    // Empty when --timeout is not given: the default answer time-out is left as it is, and scan
    // uses 200 ms.
    std::optional<int> timeoutMs;
    bool json = false;
    bool trace = false;
    QString command;
    QStringList rest; // the command's own arguments
};

// Bounds are inclusive, and a failure throws a usage error that names the range; --time 300, for
// example, reports expected 1..255.
int ParseIntArg(const QString& text, const QString& what, int lo, int hi) {
    int v = 0;
    if (!StrToIntEx(text, v) || v < lo || v > hi)
        throw EUsage(QStringLiteral("invalid %1: '%2' (expected %3..%4)").arg(what, text).arg(lo).arg(hi));
    return v;
}

uint8_t ParseAddress(const QString& text) {
    // StrToByteEx reads one character as its code ("5" is 53), which profiles
    // rely on; on a command line "5" surely means address 5, so it is refused.
    const QString t = text.trimmed();
    // For "7" the message suggests 07; for a non-digit such as "x" it uses 5 as the example
    // address.
    if (t.size() == 1) {
        const QString d = t[0].isDigit() && t[0].unicode() < 128 ? t : QStringLiteral("5");
        throw EUsage(
            QStringLiteral("invalid address: '%1' is one character; write 0%2 or 0x0%2 for address %2")
                .arg(t, d));
    }
    uint8_t a = 0;
    // Forms of two or more characters, such as 49, 0x31, 31h or $31 in the usage text, are left to
    // StrToByteEx.
    if (!StrToByteEx(text, a)) throw EUsage(QStringLiteral("invalid address: '%1'").arg(text));
    return a;
}

Options ParseArgs(const QStringList& args) {
    Options o;
    int i = 0;
    // Takes the next argument as the option's value and advances i past it, or throws when none is
    // left.
    auto value = [&](const QString& name) {
        if (i + 1 >= args.size()) throw EUsage(name + QStringLiteral(" needs a value"));
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const QString& a = args[i];
        // Once a command word has been seen, every later argument belongs to the command, options
        // included.
        if (!o.command.isEmpty()) {
            o.rest.append(a);
        } else if (a == QLatin1String("--conn")) {
            o.conn = value(a);
        } else if (a == QLatin1String("--addr")) {
            o.addr = ParseAddress(value(a));
        } else if (a == QLatin1String("--timeout")) {
            o.timeoutMs = ParseIntArg(value(a), QStringLiteral("timeout"), 1, 600000);
        } else if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("--trace")) {
            o.trace = true;
        } else if (a.startsWith(QLatin1String("--"))) {
            throw EUsage(QStringLiteral("unknown option ") + a);
        } else {
            o.command = a;
        }
    }
    // Checked before the missing command, so an empty argument list reports --conn first. eth
    // needs no connection.
    if (o.conn.isEmpty() && o.command != QLatin1String("eth"))
        throw EUsage(QStringLiteral("--conn is required"));
    if (o.command.isEmpty()) throw EUsage(QStringLiteral("no command given"));
    return o;
}

// Options of a command: "--name value" pairs and positional words.
struct CommandArgs {
    QStringList positional;
    QHash<QString, QString> named;

    // Options keep their full name with the dashes, and a repeated option keeps its last value.
    // Example: "3 on --time 5" with --time allowed gives positional 3 and on, and named --time=5.
    CommandArgs(const QStringList& rest, const QStringList& allowed) {
        for (int i = 0; i < rest.size(); ++i) {
            const QString& a = rest[i];
            if (a.startsWith(QLatin1String("--"))) {
                if (!allowed.contains(a)) throw EUsage(QStringLiteral("unknown option ") + a);
                if (i + 1 >= rest.size()) throw EUsage(a + QStringLiteral(" needs a value"));
                named.insert(a, rest[++i]);
            } else {
                positional.append(a);
            }
        }
    }
    // Both bounds are inclusive.
    void ExpectPositional(int lo, int hi, const QString& command) const {
        if (positional.size() < lo || positional.size() > hi)
            throw EUsage(QStringLiteral("wrong number of arguments for ") + command);
    }
};

QString Hex(const QByteArray& b) {
    return QString::fromLatin1(b.toHex());
}

// Set only by the SIGINT and SIGTERM handlers that watch installs; the watch and scan loops stop
// on it.
volatile std::sig_atomic_t g_stop = 0;

// --trace: every frame as a line on standard error, as the traffic monitor shows it.
class TTracePrinter : public ITrafficObserver {
public:
    // Times on each line are relative to this printer's creation, and the header is written first.
    explicit TTracePrinter(QTextStream& err) : err_(err), originUs_(TrafficTickUs()) {
        err_ << TrafficHeaderText() << '\n';
        err_.flush();
    }
    void Traffic(const TTrafficEvent& event) override {
        // Some transports report received bytes on a thread of their own.
        std::lock_guard g(lock_);
        err_ << TrafficLineText(decoder_.Decode(event), originUs_) << '\n';
        err_.flush();
    }

private:
    std::mutex lock_; // guards decoder_ and err_
    QTextStream& err_;
    TTrafficDecoder decoder_;
    const int64_t originUs_;
};

class Cli {
public:
    // Keeps references, so the options and streams must outlive the Cli.
    Cli(const Options& o, QTextStream& out, QTextStream& err) : o_(o), out_(out), err_(err) {}

    int Run() {
        // eth needs neither --conn nor the stack, so it is dispatched before Connect.
        if (o_.command == QLatin1String("eth"))
            return RunEthCommand(o_.rest, o_.json, o_.timeoutMs, out_, err_);
        // Sets the global answer time-out for every request that follows.
        if (o_.timeoutMs) g_DefaultAnswerTimeout = *o_.timeoutMs;
        Connect();
        const QString& c = o_.command;
        if (c == QLatin1String("info")) return Info();
        if (c == QLatin1String("inputs")) return States(true);
        if (c == QLatin1String("outputs")) return States(false);
        if (c == QLatin1String("set")) return Set();
        if (c == QLatin1String("pulse")) return Pulse();
        if (c == QLatin1String("counters")) return Counters();
        if (c == QLatin1String("temp")) return Temp();
        if (c == QLatin1String("names")) return Names();
        if (c == QLatin1String("watch")) return Watch();
        if (c == QLatin1String("raw")) return Raw();
        if (c == QLatin1String("scan")) return Scan();
        // Reached only if this list and the one in Connect differ.
        throw EUsage(QStringLiteral("unknown command ") + c);
    }

    // Also runs when a command throws, so the device leaves the stack and the interface is closed
    // before RunRalvoCli prints the error.
    ~Cli() {
        if (stack_) {
            if (ralvo_) stack_->RemoveDevice(ITesselStackDevicePtr(ralvo_.get()));
            stack_->SetCommInterface(nullptr);
        }
        if (intf_) intf_->Close();
    }

private:
    void Connect() {
        // Usage of the command is checked before anything is opened.
        if (!QStringList{"info", "inputs", "outputs", "set", "pulse", "counters", "temp", "names", "watch",
                         "raw", "scan"}
                 .contains(o_.command))
            throw EUsage(QStringLiteral("unknown command ") + o_.command);
        RegisterTransportProviders();
        if (!CreateCommInterface(o_.conn, intf_))
            throw ERalvoError(QStringLiteral("Chyba při inicializaci komunikačního rozhraní.\n") +
                              LastFactoryError());
        // Opens only when creation did not already activate the interface. The interface's own
        // problem text is appended when it gives one.
        if (!intf_->GetActive() && !intf_->Open()) {
            const QString problem = intf_->GetOpenProblem();
            throw ERalvoError(QStringLiteral("Nelze se připojit k zařízení.") +
                              (problem.isEmpty() ? QString() : QLatin1Char('\n') + problem));
        }
        stack_ = New<TTesselStack>();
        // Installed before the interface is attached to the stack.
        if (o_.trace) stack_->SetTrafficObserver(std::make_shared<TTracePrinter>(err_));
        stack_->SetCommInterface(intf_);
        ralvo_ = New<TRalvo>(o_.addr);
        stack_->AddDevice(ITesselStackDevicePtr(ralvo_.get()));
    }

    // Throws the device's last error and ack as text, with the optional prefix on a line of its
    // own.
    [[noreturn]] void Fail(const QString& prefix = {}) {
        const QString text = CommErrorText(ralvo_->GetLastError(), ralvo_->GetLastAck());
        throw EDeviceFailure(prefix.isEmpty() ? text : prefix + QLatin1Char('\n') + text);
    }

    void Check(bool ok) {
        if (!ok) Fail();
    }

    void Identify() {
        if (ralvo_->Identify()) return;
        // A module that answered but did not identify as Ralvo leaves no communication error,
        // which separates it from a failed exchange.
        if (ralvo_->GetLastError() == rrOk)
            throw EDeviceFailure(QStringLiteral("Zařízení nebylo rozpoznáno jako Ralvo."));
        Fail(QStringLiteral("Nelze zjískat informace o Ralvu."));
    }

    void Emit(const QJsonObject& json, const QString& text) {
        if (o_.json)
            out_ << QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)) << '\n';
        else
            out_ << text << '\n';
        out_.flush();
    }

    void EmitState(const char* kind, int number, bool on) {
        Emit({{"kind", kind}, {"number", number}, {"on", on}},
             QStringLiteral("%1 %2 %3").arg(QLatin1String(kind)).arg(number).arg(on ? "on" : "off"));
    }

    void EmitPoint(const char* kind, int number, bool on) {
        Emit({{"kind", kind}, {"number", number}, {"on", on}},
             QStringLiteral("%1 %2").arg(number).arg(on ? "on" : "off"));
    }

    int Info() {
        CommandArgs({o_.rest}, {}).ExpectPositional(0, 0, o_.command);
        TRalvoInfo info;
        // Identifies the module only when GetInfo has nothing cached.
        if (!ralvo_->GetInfo(info)) Identify();
        uint16_t product = 0, serial = 0;
        uint32_t extra = 0;
        // Serial stays empty when the manufacturing data cannot be read.
        const QString serialText =
            ralvo_->ReadMfgData(product, serial, extra) ? QString::number(serial) : QString();
        // Negative point counts print as 0.
        const QList<QPair<QString, QString>> rows = {
            {"type", info.typeText},
            {"name", info.typeName},
            {"version", info.version},
            {"variant", info.variant},
            {"inputs", QString::number(std::max(info.inputCount, 0))},
            {"outputs", QString::number(std::max(info.outputCount, 0))},
            {"thermometers", QString::number(info.thermometerCount)},
            {"serial", serialText},
            {"legacy", ralvo_->IsLegacy() ? "yes" : "no"},
        };
        if (o_.json) {
            QJsonObject j;
            for (const auto& r : rows) {
                bool isNum = false;
                const int n = r.second.toInt(&isNum);
                // Values that read as whole numbers become JSON numbers, except version and
                // serial, which stay strings; an empty serial stays an empty string.
                if (isNum && r.first != QLatin1String("version") && r.first != QLatin1String("serial"))
                    j.insert(r.first, n);
                else
                    j.insert(r.first, r.second);
            }
            // Replaces the yes/no text with a boolean.
            j.insert("legacy", ralvo_->IsLegacy());
            Emit(j, {});
        } else {
            for (const auto& r : rows)
                out_ << r.first << ": " << r.second << '\n';
        }
        return kExitOk;
    }

    int States(bool inputs) {
        CommandArgs({o_.rest}, {}).ExpectPositional(0, 0, o_.command);
        Identify();
        TRalvoIOArray s;
        // One read covers all points. The per-point getters then answer from what it stored, and a
        // point with no state is skipped.
        Check(inputs ? ralvo_->ReadInputs(s, true) : ralvo_->ReadOutputs(s, true));
        const int count = inputs ? ralvo_->InputCount() : ralvo_->OutputCount();
        for (int n = 1; n <= count; ++n) {
            bool on = false;
            if (inputs ? ralvo_->GetInputState(n, on) : ralvo_->GetOutputState(n, on))
                EmitPoint(inputs ? "input" : "output", n, on);
        }
        return kExitOk;
    }

    int OutputNumber(const QString& text) {
        const int count = ralvo_->OutputCount();
        if (count <= 0) throw EUsage(QStringLiteral("the module has no outputs"));
        // The upper bound is the module's output count, never above 127, so a module with 8
        // outputs accepts 1..8.
        return ParseIntArg(text, QStringLiteral("output number"), 1, std::min(count, 127));
    }

    int Set() {
        const CommandArgs a(o_.rest, {"--time"});
        a.ExpectPositional(2, 2, o_.command);
        // The state word is checked before Identify, so a bad word fails before any request is
        // sent.
        const QString st = a.positional[1].toLower();
        if (st != QLatin1String("on") && st != QLatin1String("off"))
            throw EUsage(QStringLiteral("state must be on or off"));
        Identify();
        const int n = OutputNumber(a.positional[0]);
        // --time accepts 1..255 and is sent as a byte; without it the value is 0.
        const int time =
            a.named.contains("--time") ? ParseIntArg(a.named["--time"], QStringLiteral("time"), 1, 255) : 0;
        Check(ralvo_->SetOutput(n, st == QLatin1String("on"), uint8_t(time), true));
        bool now = false;
        // The state printed is read back from the module, not the one requested.
        Check(ralvo_->ReadOutput(n, now));
        EmitPoint("output", n, now);
        return kExitOk;
    }

    int Pulse() {
        const CommandArgs a(o_.rest, {});
        a.ExpectPositional(1, 1, o_.command);
        Identify();
        const int n = OutputNumber(a.positional[0]);
        // The output number is passed to Exec25 as a byte.
        Check(ralvo_->Exec25(uint8_t(n)));
        return kExitOk;
    }

    // "counters" prints "<number> <value>", "watch" prefixes the kind.
    void EmitCounter(int n, uint32_t v, bool withKind = false) {
        Emit({{"kind", "counter"}, {"number", n}, {"value", qint64(v)}},
             (withKind ? QStringLiteral("counter ") : QString()) + QStringLiteral("%1 %2").arg(n).arg(v));
    }

    int Counters() {
        const CommandArgs a(o_.rest, {"--clear"});
        a.ExpectPositional(0, 0, o_.command);
        Identify();
        // --clear accepts 1..60. Counter n is read with ReadCounter's last argument true, and the
        // value read is printed.
        if (a.named.contains("--clear")) {
            const int n = ParseIntArg(a.named["--clear"], QStringLiteral("counter number"), 1, 60);
            uint32_t v = 0;
            Check(ralvo_->ReadCounter(n, v, true));
            EmitCounter(n, v);
            return kExitOk;
        }
        TRalvoCounterArray values;
        // A module without counters prints nothing and still succeeds.
        if (ralvo_->CounterCount() > 0) Check(ralvo_->ReadAllCounters(values));
        for (int i = 0; i < values.size(); ++i)
            EmitCounter(i + 1, values[i]);
        return kExitOk;
    }

    int Temp() {
        CommandArgs({o_.rest}, {}).ExpectPositional(0, 0, o_.command);
        Identify();
        float c = 0;
        Check(ralvo_->ReadTemperature(1, c));
        // JSON rounds to one decimal through qRound: 21.46 gives 214.6, which rounds to 215 and so
        // to 21.5. The text uses one decimal as well.
        Emit({{"kind", "temperature"}, {"celsius", double(qRound(c * 10)) / 10.0}},
             QString::number(double(c), 'f', 1));
        return kExitOk;
    }

    int Names() {
        CommandArgs({o_.rest}, {}).ExpectPositional(0, 0, o_.command);
        Identify();
        // Outputs come first (side 0), then inputs; any failed read ends the command with an
        // error.
        for (int side = 0; side < 2; ++side) {
            const bool in = side == 1;
            const int count = in ? ralvo_->InputCount() : ralvo_->OutputCount();
            for (int n = 1; n <= count; ++n) {
                QString name;
                uint8_t kind = 0;
                Check(in ? ralvo_->ReadInputName(n, name, kind) : ralvo_->ReadOutputName(n, name, kind));
                const char* k = in ? "input" : "output";
                Emit({{"kind", k}, {"number", n}, {"type", kind}, {"name", name}},
                     QStringLiteral("%1 %2 %3 %4").arg(QLatin1String(k)).arg(n).arg(kind).arg(name));
            }
        }
        return kExitOk;
    }

    // Change listeners of watch.
    void OnInput(IRalvo*, uint16_t index, bool now, bool old) { Report("input", index + 1, now, old); }
    void OnOutput(IRalvo*, uint16_t index, bool now, bool old) { Report("output", index + 1, now, old); }
    // Only real changes after the first read are printed, and each one counts toward --count.
    void Report(const char* kind, int number, bool now, bool old) {
        if (!primed_ || now == old) return; // the first read only learns the states
        EmitState(kind, number, now);
        ++changes_;
    }

    // The module's points as one polling round of the device window finds them.
    TModuleValues ReadValues(bool thermometer) {
        // A point with unknown state counts as off, and a counter that cannot be read counts as 0.
        // The temperature is filled in only when asked for and readable.
        TModuleValues v;
        for (int n = 1; n <= ralvo_->InputCount(); ++n) {
            bool on = false;
            v.inputs.append(ralvo_->GetInputState(n, on) && on);
        }
        for (int n = 1; n <= ralvo_->OutputCount(); ++n) {
            bool on = false;
            v.outputs.append(ralvo_->GetOutputState(n, on) && on);
        }
        for (int n = 1; n <= ralvo_->CounterCount(); ++n) {
            uint32_t count = 0;
            ralvo_->GetCounter(n, count);
            v.counters.append(count);
        }
        float c = 0;
        if (thermometer && ralvo_->ReadTemperature(1, c)) {
            v.hasTemperature = true;
            v.temperature = c;
        }
        return v;
    }

    // Sets up the rows of watch --csv: the module's identification and the
    // points' names (none when the module keeps no names).
    void PrepareCsv(TChangeRecorder& recorder, bool& thermometer) {
        TRalvoInfo info;
        ralvo_->GetInfo(info);
        thermometer = info.thermometerCount > 0;
        recorder.SetModule(info.typeText.trimmed());
        // Returns all names or none: one failed read gives an empty list, so every lookup then
        // yields an empty name.
        auto readNames = [this](bool inputs) {
            QStringList names;
            const int count = inputs ? ralvo_->InputCount() : ralvo_->OutputCount();
            for (int n = 1; n <= count; ++n) {
                QString name;
                uint8_t kind = 0;
                if (!(inputs ? ralvo_->ReadInputName(n, name, kind) : ralvo_->ReadOutputName(n, name, kind)))
                    return QStringList();
                names << name.trimmed();
            }
            return names;
        };
        const QStringList inputs = readNames(true), outputs = readNames(false);
        // Counters share the input names by number; a number past the end of a list gives an empty
        // string.
        recorder.SetNames([inputs, outputs](TChangeKind kind, int number) {
            switch (kind) {
            case TChangeKind::Input:
            case TChangeKind::Counter:
                return inputs.value(number - 1);
            case TChangeKind::Output:
                return outputs.value(number - 1);
            case TChangeKind::Temperature:
                return QStringLiteral("Teploměr");
            }
            return QString();
        });
        // The header is printed after the names have been read.
        out_ << QString::fromUtf8(ChangeLogHeader());
        out_.flush();
    }

    int Watch() {
        QStringList rest = o_.rest;
        // --csv is a flag without a value, so it is taken out before CommandArgs, which expects a
        // value after every option.
        const bool csv = rest.removeAll(QStringLiteral("--csv")) > 0;
        if (csv && o_.json) throw EUsage(QStringLiteral("--csv and --json cannot be used together"));
        const CommandArgs a(rest, {"--count", "--interval"});
        a.ExpectPositional(0, 0, o_.command);
        // A count of 0 means no limit; the interval defaults to 500 ms.
        const int count =
            a.named.contains("--count") ? ParseIntArg(a.named["--count"], "count", 1, INT32_MAX) : 0;
        const int interval = a.named.contains("--interval")
                                 ? ParseIntArg(a.named["--interval"], "interval", 10, 3600000)
                                 : 500;
        Identify();
        TChangeRecorder recorder;
        bool thermometer = false;
        if (csv) {
            PrepareCsv(recorder, thermometer);
        } else {
            // Text mode relies on the change events, while csv mode compares values through the
            // recorder.
            ralvo_->InputChangedEvents().Add(this, &Cli::OnInput);
            ralvo_->OutputChangedEvents().Add(this, &Cli::OnOutput);
        }
        // The handlers only set g_stop; the loop condition and the 50 ms check notice it.
        std::signal(SIGINT, [](int) { g_stop = 1; });
        std::signal(SIGTERM, [](int) { g_stop = 1; });
        QVector<uint32_t> lastCounters;
        while (!g_stop && (count == 0 || changes_ < count)) {
            const int c = ralvo_->CounterCount();
            if (!ralvo_->RefreshAll(true, true, false, c > 0)) {
                // When the only failure is that counters are unsupported, the round is repeated at
                // once instead of failing.
                if (ralvo_->CountersUnsupported()) continue; // asked once, never again
                Fail();
            }
            if (csv) {
                QVector<TChange> changes = recorder.Changes(ReadValues(thermometer));
                // Trims the changes to what --count still allows: with count 5 and 3 already
                // printed, 2 of 4 new changes are kept.
                if (count != 0 && changes.size() > count - changes_) changes.resize(count - changes_);
                out_ << QString::fromUtf8(recorder.Rows(changes, QDateTime::currentDateTime()));
                out_.flush();
                changes_ += int(changes.size());
            }
            // Text mode only. Counters are compared with the previous pass, and the first pass
            // fills lastCounters without printing.
            for (int n = 1; !csv && n <= ralvo_->CounterCount(); ++n) {
                uint32_t v = 0;
                if (!ralvo_->GetCounter(n, v)) continue;
                if (lastCounters.size() < n) lastCounters.resize(n);
                if (primed_ && lastCounters[n - 1] != v && (count == 0 || changes_ < count)) {
                    EmitCounter(n, v, true);
                    ++changes_;
                }
                lastCounters[n - 1] = v;
            }
            // Change events are printed from here on.
            primed_ = true;
            if (count != 0 && changes_ >= count) break;
            // Let automatic messages arrive between polls.
            QEventLoop loop;
            QTimer::singleShot(interval, &loop, &QEventLoop::quit);
            // Ends the wait early, within 50 ms, on a signal or when events have reached --count.
            QTimer stopCheck;
            QObject::connect(&stopCheck, &QTimer::timeout, &loop, [&] {
                if (g_stop || (count != 0 && changes_ >= count)) loop.quit();
            });
            stopCheck.start(50);
            loop.exec();
        }
        ralvo_->InputChangedEvents().Remove(this, &Cli::OnInput);
        ralvo_->OutputChangedEvents().Remove(this, &Cli::OnOutput);
        return kExitOk;
    }

    // Sends the instruction without identifying the module first.
    int Raw() {
        const CommandArgs a(o_.rest, {});
        a.ExpectPositional(1, 2, o_.command);
        const uint8_t instr = uint8_t(ParseIntArg(a.positional[0], QStringLiteral("instruction"), 0, 255));
        QByteArray data;
        if (a.positional.size() == 2) {
            QString hex = a.positional[1];
            // Spaces and colons are dropped, so "01 a2" and "01:a2" both give two bytes. An odd
            // number of digits or a non-hex character is a usage error.
            hex.remove(QLatin1Char(' ')).remove(QLatin1Char(':'));
            if (hex.size() % 2 != 0 ||
                !QRegularExpression(QStringLiteral("^[0-9A-Fa-f]*$")).match(hex).hasMatch())
                throw EUsage(QStringLiteral("data must be hexadecimal bytes"));
            data = QByteArray::fromHex(hex.toLatin1());
        }
        uint8_t ack = 0;
        QByteArray answer;
        // Uses the global answer time-out, which --timeout sets.
        if (!ralvo_->RequestRaw(instr, data, g_DefaultAnswerTimeout.load(), ack, answer)) Fail();
        Emit({{"ack", ack}, {"data", Hex(answer)}},
             QStringLiteral("ack %1 data %2").arg(ack).arg(Hex(answer)));
        return kExitOk;
    }

    int Scan() {
        const CommandArgs a(o_.rest, {"--from", "--to"});
        a.ExpectPositional(0, 0, o_.command);
        // Same address syntax as --addr; the range defaults to 1..253.
        const int from = a.named.contains("--from") ? ParseAddress(a.named["--from"]) : 1;
        const int to = a.named.contains("--to") ? ParseAddress(a.named["--to"]) : 253;
        if (from > to) throw EUsage(QStringLiteral("--from must not be above --to"));
        // --timeout replaces the short default wait per address.
        const int timeout = o_.timeoutMs.value_or(200);
        for (int addr = from; addr <= to && !g_stop; ++addr) {
            // Each address gets a temporary device that is added to the stack for one request and
            // removed right after it.
            const auto dev = New<TTesselStackDevice>(uint8_t(addr));
            stack_->AddDevice(ITesselStackDevicePtr(dev.get()));
            uint8_t ack = 0;
            QByteArray type;
            // Only an answer with ack 0 counts, and its data are printed as the type text.
            const bool ok = dev->RequestRaw(0xF3, {}, timeout, ack, type) && ack == 0;
            stack_->RemoveDevice(ITesselStackDevicePtr(dev.get()));
            if (ok)
                Emit({{"address", addr}, {"type", QString::fromLatin1(type)}},
                     QStringLiteral("%1 %2").arg(addr).arg(QString::fromLatin1(type)));
        }
        return kExitOk;
    }

    const Options& o_;
    QTextStream& out_;
    QTextStream& err_;
    ICommunicationInterfacePtr intf_;
    TIntfPtr<TTesselStack> stack_;
    TIntfPtr<TRalvo> ralvo_;
    bool primed_ = false;
    int changes_ = 0;
};

} // namespace

// The text ends with the eth part and the exit statuses.
QString RalvoCliUsage() {
    return QStringLiteral(
               "Usage: ralvo --conn CONNSTRING [--addr A] [--timeout MS] [--json] [--trace] COMMAND [ARGS]\n"
               "       ralvo [--timeout MS] [--json] eth VERB [ARGS]\n"
               "\n"
               "Talks to one Ralvo module, or configures Ethernet modules.\n"
               "\n"
               "Options:\n"
               "  --conn CONNSTRING  connection string, e.g. provider=TCP;host=127.0.0.1;port=10001\n"
               "                     provider=UDP;host=H;port=P   "
               "provider=COM;comport=/dev/ttyUSB0;baudrate=9600\n"
               "                     provider=FTD;serial_number=S (or index=, device=, vid=, pid=)\n"
               "  --addr A           bus address of the module: 49, 0x31, 31h, $31 (default 254, any "
               "module);\n"
               "                     at least two characters: write 05 or 0x05 for address 5\n"
               "  --timeout MS       answer time-out in milliseconds (default 1000; scan: 200)\n"
               "  --json             one JSON object per output line\n"
               "  --trace            every frame sent and received on standard error, one line each:\n"
               "                     time in ms, direction, address, signature, instruction, meaning,\n"
               "                     bytes (tab-separated; faults such as time-outs included)\n"
               "\n"
               "Commands:\n"
               "  info                         identification: key: value lines (type, name, version, "
               "variant,\n"
               "                               inputs, outputs, thermometers, serial, legacy)\n"
               "  inputs | outputs             one line per point: <number> on|off\n"
               "  set N on|off [--time S]      switch output N (for S seconds, 1..255); prints the state "
               "read back\n"
               "  pulse N                      pulse output N\n"
               "  counters [--clear N]         <number> <value> lines; --clear N prints counter N and clears "
               "it\n"
               "  temp                         temperature in degrees Celsius with one decimal\n"
               "  names                        input|output <number> <kind> <name> lines\n"
               "  watch [--count K] [--interval MS] [--csv]\n"
               "                               prints input|output <number> on|off and counter <number> "
               "<value>\n"
               "                               for each change; stops after K changes or on Ctrl-C\n"
               "                               (polling interval, default 500 ms); --csv prints the rows of "
               "the\n"
               "                               change log instead (time,module,kind,number,name,value, "
               "header first)\n"
               "  raw INSTR [DATAHEX]          sends one instruction; prints ack <code> data <hex>\n"
               "  scan [--from A] [--to B]     prints <address> <type text> for each address that answers\n"
               "                               (default 1..253)\n"
               "\n") +
           EthUsage() +
           QStringLiteral("\n"
                          "Exit status: 0 success, 1 failure (message on stderr), 2 usage error.\n");
}

int RunRalvoCli(const QStringList& args, QTextStream& out, QTextStream& err) {
    // --help or -h anywhere, even where a value is expected, prints the usage and exits 0.
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        out << RalvoCliUsage();
        return kExitOk;
    }
    try {
        // cli lives inside the try, so its destructor closes the transport before any handler
        // prints.
        const Options o = ParseArgs(args);
        Cli cli(o, out, err);
        return cli.Run();
    } catch (const EUsage& e) {
        err << "ralvo: " << e.Message() << "\n\n" << RalvoCliUsage();
        return kExitUsage;
    } catch (const ERalvoError& e) {
        err << e.Message() << '\n';
        return kExitFail;
    } catch (const std::exception& e) {
        err << e.what() << '\n';
        return kExitFail;
    }
}
