/*
 * Implements the Ralvo module on a Tessel stack device. Each Read, Write or Set method sends one
 * instruction through Ask or RequestChecked and decodes the answer bytes. Identify asks 0xF3 once,
 * parses the type text and caches it in info_. The count methods and the state updates use that
 * cache to size their lists. Input and output states, counter values and counter configs are kept
 * in records under locks, so the Get methods answer from the last reads without any traffic.
 * Changes raise the lazily created event lists, and automatic 0x0D frames and asynchronous output
 * answers feed the same records from other threads.
 */
#include "u_RalvoDevice.h"

#include "u_ModuleText.h"

#include <cmath>

namespace {
// Counters tracked at most, whatever the input count; counter indexes travel in the low 6 bits.
constexpr int kMaxCounters = 60;

// A one-byte payload; v is truncated to its low 8 bits.
QByteArray Byte(int v) { return QByteArray(1, char(v)); }

// The fields of the ';'-separated identification text.
struct TTesselInfo {
    QString typeName;
    QString version; // the text after "v", valid or not
    bool versionValid = false;
    QString major, minor, build;
    QSet<int> formats;
    bool formatsValid = false;
    QStringList extra;
};

// Example: "Ralvo 8/8 ETH;v0123.45.67;F65,97;T1" gives typeName "Ralvo 8/8 ETH" and version
// "0123.45.67", which is valid at 10 characters. That yields major "0123", minor "45", build "67",
// formats {65, 97} and extra ["T1"]. The result is true only when a 10-character version and an F
// field were both seen. A later V or F field overwrites an earlier one.
bool ParseTesselInfo(const QString& s, TTesselInfo& info) {
    const QStringList fields = s.split(QLatin1Char(';'));
    if (fields.size() < 3) return false;
    info.typeName = fields[0].trimmed();
    for (int i = 1; i < fields.size(); ++i) {
        const QString f = fields[i].trimmed();
        if (f.isEmpty()) continue;
        const QChar c = f[0].toUpper();
        if (c == QLatin1Char('V')) {
            info.version = f.mid(1);
            info.versionValid = info.version.size() == 10;
            if (info.versionValid) {
                info.major = info.version.mid(0, 4);
                info.minor = info.version.mid(5, 2);
                info.build = info.version.mid(8, 2);
            }
        } else if (c == QLatin1Char('F')) {
            // Matches by substring, so the F field's exact separators do not matter.
            for (int fmt : {65, 66, 97})
                if (f.contains(QString::number(fmt))) info.formats.insert(fmt);
            info.formatsValid = true;
        } else {
            info.extra.append(f);
        }
    }
    return info.versionValid && info.formatsValid;
}

// Counter answer: byte 0 is the bit width, then one big-endian value per counter.
bool CounterValue(const QByteArray& d, int k, uint32_t& value) {
    if (d.isEmpty()) return false;
    const int width = uint8_t(d[0]);
    // Bit width rounded to whole bytes: 32 gives 4 and 12 gives 2. A width under 4 gives 0 and
    // fails.
    const int bytesPer = int(std::lround(width / 8.0));
    // k is 1-based; e.g. 9 data bytes at 4 bytes each hold counters 1 and 2, so k 3 fails.
    if (bytesPer <= 0 || (d.size() - 1) / bytesPer < k) return false;
    uint64_t v = 0;
    // Example: width 32 and data bytes 00 00 01 02 give counter 1 the value 258. Values wider than
    // 32 bits keep their low 32.
    for (int i = 0; i < bytesPer; ++i) v = (v << 8) | uint8_t(d[1 + (k - 1) * bytesPer + i]);
    value = uint32_t(v);
    return true;
}

bool CounterMode(const QByteArray& d, int index, bool& rising, bool& falling) {
    for (char c : d) {
        const uint8_t b = uint8_t(c);
        // Each byte is a 6-bit counter index with the mode in the top 2 bits; the first byte whose
        // index matches wins.
        if ((b & 0x3F) == (index & 0x3F)) {
            // Example: 0xC5 is counter 5 in mode 3, both edges. Mode 2 is rising only, 1 falling
            // only, 0 none.
            const int mode = b >> 6;
            rising = mode == 2 || mode == 3;
            falling = mode == 1 || mode == 3;
            return true;
        }
    }
    return false;
}
} // namespace

TRalvo::TRalvo(uint8_t address) : TTesselStackDevice(kUniversalAddress) { SetAddress(address); }

TRalvo::~TRalvo() = default;

bool TRalvo::DataError() {
    // Lets callers write `return DataError();` for answers too short or malformed to decode.
    SetLastError(rrDataError);
    return false;
}

bool TRalvo::Identify() {
    {
        std::lock_guard g(infoLock_);
        // Checked under the lock, then rechecked after the request, so a result another thread
        // stored meanwhile stands.
        if (identified_) return true;
    }
    // The request runs without infoLock_: answers and automatic messages
    // arriving on other threads take it while they are delivered.
    QByteArray data;
    const bool answered = Ask(0xF3, {}, data);
    std::lock_guard g(infoLock_);
    if (identified_) return true;
    legacy_ = false;
    // A failed request leaves identified_ false, so the next call asks again.
    if (!answered) return false;
    const QString s = ModuleBytesToText(data);
    TTesselInfo t;
    const bool parsed = ParseTesselInfo(s, t);
    const bool recognised = parsed && t.typeName.toUpper().startsWith(QLatin1String("RALVO"));

    TRalvoInfo info;
    info.typeText = s;
    info.typeName = t.typeName;
    info.version = t.version;
    info.versionMajor = t.major;
    info.versionMinor = t.minor;
    info.versionBuild = t.build;
    info.formats = t.formats;
    bool pairValid = false;
    // The first field, e.g. "Ralvo 8/8 ETH", is split into words. "8/8" gives the counts and "ETH"
    // the variant.
    const QString head = s.section(QLatin1Char(';'), 0, 0);
    for (const QString& w : head.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString word = w.trimmed().toUpper();
        if (word.contains(QLatin1Char('/'))) {
            bool okIn = false, okOut = false;
            const int in = word.section(QLatin1Char('/'), 0, 0).toInt(&okIn, 10);
            const int out = word.section(QLatin1Char('/'), 1, 1).toInt(&okOut, 10);
            // The last word containing '/' decides pairValid, but counts from an earlier valid
            // pair stay set.
            pairValid = okIn && okOut && in >= 0 && out >= 0;
            if (pairValid) {
                // Every state list and panel is sized by these: a module
                // cannot make the program allocate beyond the limits.
                info.inputCount = std::min(in, kMaxInputs);
                info.outputCount = std::min(out, kMaxOutputs);
            }
        } else if (word == QLatin1String("ETH") || word == QLatin1String("USB") || word == QLatin1String("RS")) {
            info.variant = word;
        }
    }
    for (const QString& e : t.extra) {
        // Extra fields are never empty, because ParseTesselInfo skips those, so e[0] exists. "T2"
        // gives two thermometers.
        if (e[0].toUpper() == QLatin1Char('T')) {
            bool ok = false;
            const int n = e.mid(1).trimmed().toInt(&ok, 10);
            if (ok && n >= 0) info.thermometerCount = n;
        }
    }
    if (recognised && pairValid) {
        identified_ = true;
    } else if (s.left(6) == QLatin1String("Ralvo;") && t.version == QLatin1String("0094.01")) {
        info.inputCount = 8;
        info.outputCount = 8;
        info.thermometerCount = 0;
        identified_ = true;
        legacy_ = true;
        countersUnsupported_ = true;
    }
    // info_ changes only on success, so an unidentified module keeps counts of -1.
    if (identified_) info_ = info;
    return identified_;
}

bool TRalvo::GetInfo(TRalvoInfo& info) {
    if (!Identify()) return false;
    std::lock_guard g(infoLock_);
    info = info_;
    return true;
}

int TRalvo::InputCount() {
    if (!Identify()) return 0;
    std::lock_guard g(infoLock_);
    // Hides the -1 of an unidentified entry; callers get 0.
    return std::max(info_.inputCount, 0);
}

int TRalvo::OutputCount() {
    if (!Identify()) return 0;
    std::lock_guard g(infoLock_);
    return std::max(info_.outputCount, 0);
}

int TRalvo::TemperatureCount() {
    if (!Identify()) return 0;
    std::lock_guard g(infoLock_);
    return info_.thermometerCount;
}

int TRalvo::CounterCount() {
    std::lock_guard g(infoLock_);
    // Example: 128 inputs give 60 counters; 0 when counters are unsupported.
    const int n = countersUnsupported_ ? 0 : std::min(std::max(info_.inputCount, 0), kMaxCounters);
    // Every counter access calls this first, which keeps counters_ as long as the count and the
    // indexes within it.
    if (counters_.size() != n) counters_.resize(n);
    return n;
}

void TRalvo::NoteCounterFailure() {
    // Only a rejection with acknowledgement 2 marks counters unsupported; time-outs and other
    // errors do not.
    if (GetLastError() == rrBadAck && GetLastAck() == 2) {
        std::lock_guard g(infoLock_);
        countersUnsupported_ = true;
    }
}

// ---- notification lists

namespace {
template <class L>
L& Lazy(std::unique_ptr<L>& slot, std::mutex& m) {
    std::lock_guard g(m);
    if (!slot) slot = std::make_unique<L>();
    return *slot;
}
} // namespace

TeventerRalvoNotifyChangeIOs& TRalvo::InputsChangedEvents() { return Lazy(inputs_.many, eventsCreateLock_); }
TeventerRalvoNotifyChangeIOs& TRalvo::OutputsChangedEvents() { return Lazy(outputs_.many, eventsCreateLock_); }
TeventerRalvoNotifyChangeIO& TRalvo::InputChangedEvents() { return Lazy(inputs_.single, eventsCreateLock_); }
TeventerRalvoNotifyChangeIO& TRalvo::OutputChangedEvents() { return Lazy(outputs_.single, eventsCreateLock_); }

// ---- stored states

void TRalvo::UpdateStates(IOSide& side, int identifiedCount, const TRalvoIOArray& newStates,
                          const QVector<bool>* only) {
    // Which side is being updated is found by address, to pick its limit.
    const int limit = &side == &inputs_ ? kMaxInputs : kMaxOutputs;
    std::lock_guard g(side.lock);
    // An identified count fixes the list at the module's capped count, adding or dropping entries.
    // Unidentified (-1), the list only grows to the new data's length.
    if (identifiedCount >= 0)
        side.states.resize(std::min(identifiedCount, limit));
    else if (side.states.size() < newStates.size())
        side.states.resize(std::min<qsizetype>(newStates.size(), limit));
    TIOsChngRec changes;
    const qsizetype n = std::min(side.states.size(), newStates.size());
    for (qsizetype i = 0; i < n; ++i) {
        // With a mask, only entries it marks true are touched; entries beyond the mask are
        // skipped.
        if (only && !(i < only->size() && (*only)[i])) continue;
        TIOStatusRec& rec = side.states[i];
        const bool nv = newStates[i];
        if (rec.known && rec.state == nv) continue;
        // An entry's first known value is reported as a change whose old state equals the new one.
        const bool old = rec.known ? rec.state : nv;
        changes.append({uint16_t(i), old, nv});
        rec = {nv, true};
        // Listeners run while side.lock is held, with the new state before the old.
        if (side.single) side.single->Raise(this, uint16_t(i), nv, old);
    }
    if (!changes.isEmpty() && side.many) side.many->Raise(this, changes);
}

int TRalvo::GetStates(IOSide& side, TRalvoIOArray& states) {
    std::lock_guard g(side.lock);
    // states grows to the stored length but never shrinks; extra entries keep their values.
    if (states.size() < side.states.size()) states.resize(side.states.size());
    bool allKnown = true;
    for (qsizetype i = 0; i < side.states.size(); ++i) {
        states[i] = side.states[i].state;
        allKnown = allKnown && side.states[i].known;
    }
    // Returns the count only when every entry is known, otherwise 0, though the states are copied
    // either way.
    return allKnown ? int(side.states.size()) : 0;
}

bool TRalvo::GetState(IOSide& side, int index, bool& state) {
    std::lock_guard g(side.lock);
    // index is 1-based; unknown entries answer false.
    if (index < 1 || index > side.states.size() || !side.states[index - 1].known) return false;
    state = side.states[index - 1].state;
    return true;
}

int TRalvo::GetInputStates(TRalvoIOArray& states) { return GetStates(inputs_, states); }
int TRalvo::GetOutputStates(TRalvoIOArray& states) { return GetStates(outputs_, states); }
bool TRalvo::GetInputState(int index, bool& state) { return GetState(inputs_, index, state); }
bool TRalvo::GetOutputState(int index, bool& state) { return GetState(outputs_, index, state); }

// ---- inputs and outputs

bool TRalvo::ReadBits(uint8_t instruction, TRalvoIOArray& states, bool wait) {
    QByteArray d;
    if (!RequestChecked(instruction, {}, {}, wait, g_DefaultAnswerTimeout.load(), d)) return false;
    // Without waiting, the request is only sent and states stays as passed.
    if (!wait) return true;
    if (d.isEmpty()) return DataError();
    states = DecodeIOBits(d, states);
    const bool in = instruction == 0x31;
    int count;
    {
        std::lock_guard g(infoLock_);
        // -1 when unidentified, so UpdateStates only grows the list.
        count = identified_ ? std::max(in ? info_.inputCount : info_.outputCount, 0) : -1;
    }
    UpdateStates(in ? inputs_ : outputs_, count, states);
    return true;
}

bool TRalvo::ReadInputs(TRalvoIOArray& states, bool wait) { return ReadBits(0x31, states, wait); }
bool TRalvo::ReadOutputs(TRalvoIOArray& states, bool wait) { return ReadBits(0x30, states, wait); }

bool TRalvo::ReadInput(int index, bool& state) {
    TRalvoIOArray s;
    if (!ReadInputs(s, true)) return false;
    // An index beyond the decoded bits is a data error, not a false state.
    if (index < 1 || index > s.size()) return DataError();
    state = s[index - 1];
    return true;
}

bool TRalvo::ReadOutput(int index, bool& state) {
    TRalvoIOArray s;
    if (!ReadOutputs(s, true)) return false;
    if (index < 1 || index > s.size()) return DataError();
    state = s[index - 1];
    return true;
}

void TRalvo::OutputAnswer(const TTesselFormat97& request, const TTesselFormat97& answer) {
    // Answers with a nonzero instruction leave the stored states unchanged.
    if (answer.instruction != 0) return;
    TRalvoIOArray states;
    QVector<bool> mask;
    for (char c : request.data) {
        // Each request byte is an output number in the low 7 bits and the new state in the top
        // bit; e.g. 0x85 is output 5 on.
        const int n = uint8_t(c) & 0x7F;
        if (n < 1) continue;
        if (states.size() < n) {
            states.resize(n);
            mask.resize(n);
        }
        states[n - 1] = uint8_t(c) >= 0x80;
        mask[n - 1] = true;
    }
    int count;
    {
        std::lock_guard g(infoLock_);
        count = identified_ ? std::max(info_.outputCount, 0) : -1;
    }
    // The mask keeps outputs not in the request as they were.
    UpdateStates(outputs_, count, states, &mask);
}

bool TRalvo::SetOutput(int index, bool state, uint8_t time, bool wait) {
    // Example: output 3 on gives 0x83. Index 128 would wrap to output 0.
    const char outByte = char((state ? 0x80 : 0) + (index & 0x7F));
    QByteArray d;
    if (time != 0) {
        QByteArray data;
        data.append(outByte).append(char(time));
        // A timed switch sends 0x23 with the time byte and does not touch the stored states.
        return RequestChecked(0x23, data, {}, wait, g_DefaultAnswerTimeout.load(), d);
    }
    if (!wait)
        return RequestChecked(0x20, QByteArray(1, outByte), TAnswerHandler(this, &TRalvo::OutputAnswer), false,
                              g_DefaultAnswerTimeout.load(), d);
    if (!Ask(0x20, QByteArray(1, outByte), d)) return false;
    // Only the switched output is applied: outputs never read stay unknown.
    TTesselFormat97 request;
    request.data = QByteArray(1, outByte);
    TTesselFormat97 answer;
    OutputAnswer(request, answer);
    return true;
}

bool TRalvo::SetOutputs(const TRalvoIOArray& states, bool wait) {
    QByteArray data;
    // Entry i goes to output i+1. Stored states are not updated here.
    for (qsizetype i = 0; i < states.size(); ++i) data.append(char((states[i] ? 0x80 : 0) + ((i + 1) & 0x7F)));
    QByteArray d;
    return RequestChecked(0x20, data, {}, wait, g_DefaultAnswerTimeout.load(), d);
}

bool TRalvo::Exec25(uint8_t value) { return Ask(0x25, Byte(value)); }

// ---- counters

bool TRalvo::ReadCounter(int index, uint32_t& value, bool clear) {
    QByteArray d;
    // The top bit asks for the counter to be cleared.
    if (!Ask(0x60, Byte((clear ? 0x80 : 0) + (index & 0x3F)), d)) {
        NoteCounterFailure();
        return false;
    }
    uint32_t v = 0;
    if (!CounterValue(d, 1, v)) return DataError();
    value = v;
    // Called before taking infoLock_, since CounterCount takes it itself.
    const int n = CounterCount();
    std::lock_guard g(infoLock_);
    if (index >= 1 && index <= n) {
        // When clearing, the stored value becomes 0 while the caller still gets the value read
        // before the clear.
        counters_[index - 1].value = clear ? 0 : v;
        counters_[index - 1].valueKnown = true;
    }
    return true;
}

bool TRalvo::ReadAllCounters(TRalvoCounterArray& values) {
    QByteArray d;
    // Index 0 asks for all counters in one answer.
    if (!Ask(0x60, Byte(0), d)) {
        NoteCounterFailure();
        return false;
    }
    const int n = CounterCount();
    // resize keeps existing entries, so a counter missing from the answer keeps its old value in
    // values.
    values.resize(n);
    bool all = true;
    std::lock_guard g(infoLock_);
    for (int k = 1; k <= n; ++k) {
        uint32_t v = 0;
        if (!CounterValue(d, k, v)) {
            all = false;
            continue;
        }
        values[k - 1] = v;
        counters_[k - 1].value = v;
        counters_[k - 1].valueKnown = true;
    }
    // Counters that were decoded are kept even when the result is a data error.
    return all ? true : DataError();
}

bool TRalvo::ReadCounterConfig(int index, bool& rising, bool& falling) {
    QByteArray d;
    if (!Ask(0x6B, Byte(index), d)) {
        NoteCounterFailure();
        return false;
    }
    bool r = false, f = false;
    if (!CounterMode(d, index, r, f)) return DataError();
    rising = r;
    falling = f;
    const int n = CounterCount();
    std::lock_guard g(infoLock_);
    if (index >= 1 && index <= n) {
        counters_[index - 1].rising = r;
        counters_[index - 1].falling = f;
        counters_[index - 1].configKnown = true;
    }
    return true;
}

bool TRalvo::ReadAllCounterConfigs(QVector<bool>& rising, QVector<bool>& falling) {
    QByteArray d;
    // Index 0 asks for every counter's config.
    if (!Ask(0x6B, Byte(0), d)) {
        NoteCounterFailure();
        return false;
    }
    const int n = CounterCount();
    rising.resize(n);
    falling.resize(n);
    bool all = true;
    std::lock_guard g(infoLock_);
    for (int k = 1; k <= n; ++k) {
        bool r = false, f = false;
        if (!CounterMode(d, k, r, f)) {
            all = false;
            continue;
        }
        rising[k - 1] = r;
        falling[k - 1] = f;
        counters_[k - 1].rising = r;
        counters_[k - 1].falling = f;
        counters_[k - 1].configKnown = true;
    }
    return all ? true : DataError();
}

bool TRalvo::SetCounterConfig(int index, bool rising, bool falling) {
    // Indexes of 61 and above are refused without a request or an error code.
    if (index >= 61) return false;
    // Example: rising only on counter 4 sends 2*0x40+4 = 0x84, which CounterMode reads back as
    // rising.
    const int mode = rising && falling ? 3 : rising ? 2 : falling ? 1 : 0;
    if (!Ask(0x6A, Byte(mode * 0x40 + (index & 0x3F)))) {
        NoteCounterFailure();
        return false;
    }
    const int n = CounterCount();
    std::lock_guard g(infoLock_);
    if (index >= 1 && index <= n) {
        counters_[index - 1].rising = rising;
        counters_[index - 1].falling = falling;
        counters_[index - 1].configKnown = true;
    }
    return true;
}

bool TRalvo::GetCounter(int index, uint32_t& value) {
    const int n = CounterCount();
    std::lock_guard g(infoLock_);
    // Answers from the cache only; values never read or reported answer false.
    if (index < 1 || index > n || !counters_[index - 1].valueKnown) return false;
    value = counters_[index - 1].value;
    return true;
}

bool TRalvo::GetCounterConfig(int index, bool& rising, bool& falling) {
    const int n = CounterCount();
    std::lock_guard g(infoLock_);
    if (index < 1 || index > n || !counters_[index - 1].configKnown) return false;
    rising = counters_[index - 1].rising;
    falling = counters_[index - 1].falling;
    return true;
}

// ---- automatic sending

bool TRalvo::WriteAutoSendRaw(uint8_t value) { return Ask(0x10, Byte(value)); }

bool TRalvo::ReadAutoSendRaw(bool& enabled) {
    QByteArray d;
    if (!Ask(0x11, {}, d)) return false;
    if (d.size() != 1) return DataError();
    // Only 0x61 counts as enabled; any other byte reads as disabled.
    enabled = uint8_t(d[0]) == 0x61;
    return true;
}

bool TRalvo::GetAutoSend() {
    // Cached after the first successful read; a failed read returns false and does not cache.
    if (autoSendCached_) return autoSend_;
    bool enabled = false;
    if (!ReadAutoSendRaw(enabled)) return false;
    autoSend_ = enabled;
    autoSendCached_ = true;
    return enabled;
}

void TRalvo::SetAutoSend(bool value) {
    // The cache counts as valid only when the write succeeded; after a failed write the next
    // GetAutoSend reads the module.
    autoSendCached_ = WriteAutoSendRaw(value ? 1 : 0);
    autoSend_ = value;
}

void TRalvo::AutoMessage(const TTesselFormat97& frame) {
    // Only 0x0D frames with data carry input states; others are ignored.
    if (frame.instruction != 0x0D || frame.data.isEmpty()) return;
    int count;
    {
        std::lock_guard g(infoLock_);
        count = identified_ ? std::max(info_.inputCount, 0) : -1;
    }
    // Decoded only as far as a module can have inputs, whatever the frame's length.
    const qsizetype bits = std::min<qsizetype>(frame.data.size() * 8, kMaxInputs);
    UpdateStates(inputs_, count, DecodeIOBits(frame.data, TRalvoIOArray(bits)));
}

// ---- refresh

bool TRalvo::RefreshAllEx(bool& outputs, bool& inputs, bool& counterConfigs, bool& counters) {
    // Each flag comes back as its part's result. A part that is not requested, or that has no
    // entries, stays as passed.
    const bool wanted[] = {outputs, inputs, counterConfigs, counters};
    if (!Identify()) {
        // Unidentified, every part reports unread.
        outputs = inputs = counterConfigs = counters = false;
        return false;
    }
    if (outputs && OutputCount() > 0) {
        TRalvoIOArray s;
        outputs = ReadOutputs(s, true);
    }
    if (inputs && InputCount() > 0) {
        TRalvoIOArray s;
        inputs = ReadInputs(s, true);
    }
    // Counter values are read before their configs; Refresh asks for them in the same order.
    if (counters && CounterCount() > 0) {
        TRalvoCounterArray v;
        counters = ReadAllCounters(v);
    }
    if (counterConfigs && CounterCount() > 0) {
        QVector<bool> r, f;
        counterConfigs = ReadAllCounterConfigs(r, f);
    }
    // A part with nothing to read stays as requested: it counts as done.
    return (!wanted[0] || outputs) && (!wanted[1] || inputs) && (!wanted[2] || counterConfigs) &&
           (!wanted[3] || counters);
}

bool TRalvo::RefreshAll(bool outputs, bool inputs, bool counterConfigs, bool counters) {
    return RefreshAllEx(outputs, inputs, counterConfigs, counters);
}

// ---- temperature, names, modes, pulses, thermostats

bool TRalvo::ReadTemperature(int, float& celsius) {
    QByteArray d;
    if (!Ask(0x51, Byte(0x01), d)) return false;
    if (d.size() < 3) return DataError();
    // Bytes 1 and 2 are signed big-endian tenths: 00 E7 is 23.1 °C and FF 9C is -10.0 °C.
    celsius = int16_t((uint8_t(d[1]) << 8) | uint8_t(d[2])) / 10.0f;
    return true;
}

bool TRalvo::ReadName(uint8_t instruction, int index, QString& name, uint8_t& kind) {
    QByteArray d;
    if (!Ask(instruction, Byte(index), d)) return false;
    QString n;
    uint8_t k = 0;
    if (!DecodeNameRecord(d, n, k)) return DataError();
    name = n;
    kind = k;
    return true;
}

bool TRalvo::ReadInputName(int index, QString& name, uint8_t& kind) { return ReadName(0x3B, index, name, kind); }
bool TRalvo::ReadOutputName(int index, QString& name, uint8_t& kind) { return ReadName(0x3A, index, name, kind); }

bool TRalvo::WriteName(uint8_t instruction, int index, const QString& name, uint8_t kind) {
    // Cleared first so the last error reflects only this call, including an encoding failure.
    ClearErrors();
    QByteArray record;
    QString unwritable;
    if (!EncodeNameRecord(name, kind, record, &unwritable)) {
        // Sent as "?" the name would change without the user knowing.
        SetLastErrorText(rrBadText, UnwritableCharText(unwritable));
        return false;
    }
    // The request is the 1-based index followed by the encoded name record.
    return Ask(instruction, Byte(index) + record);
}

bool TRalvo::WriteInputName(int index, const QString& name, uint8_t kind) {
    return WriteName(0x2B, index, name, kind);
}

bool TRalvo::WriteOutputName(int index, const QString& name, uint8_t kind) {
    return WriteName(0x2A, index, name, kind);
}

bool TRalvo::ReadOutputMode(int index, TRalvoOutputMode& mode) {
    QByteArray d;
    if (!Ask(0x38, Byte(index), d)) return false;
    if (d.isEmpty()) return DataError();
    // Only the first answer byte is decoded.
    mode = DecodeOutputMode(uint8_t(d[0]));
    return true;
}

bool TRalvo::ReadAllOutputModes(AByte& modes) {
    QByteArray d;
    if (!Ask(0x38, Byte(0), d)) return false;
    if (d.isEmpty()) return DataError();
    // One byte per output in order; LoadOutputSettings maps byte i to output i+1.
    modes.resize(d.size());
    for (qsizetype i = 0; i < d.size(); ++i) modes[i] = uint8_t(d[i]);
    return true;
}

bool TRalvo::ReadPulse(int index, uint8_t& code, float& seconds) {
    QByteArray d;
    if (!Ask(0x36, Byte(index), d)) return false;
    if (d.size() < 2) return DataError();
    code = uint8_t(d[0]);
    // Times are in half seconds: a byte of 5 is 2.5 s.
    seconds = uint8_t(d[1]) / 2.0f;
    return true;
}

bool TRalvo::WritePulse(int index, uint8_t code, float seconds) {
    QByteArray data = Byte(index);
    // 2.5 s sends 5; the clamp limits the time to 127.5 s.
    data.append(char(code)).append(char(std::clamp<long>(std::lround(seconds * 2), 0, 255)));
    return Ask(0x26, data);
}

bool TRalvo::ReadAllPulses(ASingle& seconds) {
    QByteArray d;
    if (!Ask(0x36, Byte(0), d)) return false;
    // The answer is pairs of code and time; codes are dropped and an odd trailing byte is ignored.
    seconds.resize(d.size() / 2);
    for (qsizetype i = 0; i < seconds.size(); ++i) seconds[i] = uint8_t(d[2 * i + 1]) / 2.0f;
    return true;
}

bool TRalvo::ReadThermostat(int index, TRalvoThermostatSettings& settings) {
    QByteArray d;
    if (!Ask(0x1B, Byte(index), d)) return false;
    // A thermostat record is 8 bytes.
    if (d.size() < 8) return DataError();
    settings = DecodeThermostat(d.constData());
    return true;
}

bool TRalvo::ReadAllThermostats(AInteger& numbers, ARalvoThermostatSettings& settings) {
    QByteArray d;
    if (!Ask(0x1B, Byte(0), d)) return false;
    if (d.size() < 8) return DataError();
    // Each 8-byte record starts with its output number; a trailing partial record is ignored.
    const qsizetype groups = d.size() / 8;
    numbers.resize(groups);
    settings.resize(groups);
    for (qsizetype i = 0; i < groups; ++i) {
        numbers[i] = uint8_t(d[8 * i]);
        settings[i] = DecodeThermostat(d.constData() + 8 * i);
    }
    return true;
}

bool TRalvo::WriteThermostat(int index, const TRalvoThermostatSettings& settings) {
    // The index is sent both as the request byte and inside the encoded record.
    return Ask(0x1A, Byte(index) + EncodeThermostat(settings, uint8_t(index)));
}
