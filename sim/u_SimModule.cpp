// The simulated module: its state and the answers a real module gives.
#include "u_SimModule.h"

#include "uiTesselStack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace {

// Execute puts one of these ack codes into every answer it returns; BuildFrame carries it in the
// frame's ack byte.
constexpr uint8_t kAckOk = 0;
constexpr uint8_t kAckUnknown = 2; // instruction not supported
constexpr uint8_t kAckBadData = 3; // request data out of range or locked
// Ack byte of the unsolicited frame SetInput emits on an input change, sent with signature 0
// rather than a request's signature.
constexpr uint8_t kAckAutoInputs = 13;
constexpr uint8_t kBroadcastAddress = 255; // executed by every module, answered by none
// 0xE0 and 0xEB reject any higher address, so a request can't move the module onto 254 or the
// broadcast address 255.
constexpr uint8_t kHighestBusAddress = 253;
// CounterCount caps counting at the first 60 inputs, even when more are simulated.
constexpr int kMaxCounters = 60;
// The constructor clamps both counts into 0..127.
constexpr int kMaxPoints = 127; // the output byte carries the number in 7 bits
// Valid speed codes are 0..11; 0xE0 answers bad data for 12 or more.
constexpr int kSpeedCodes = 12;
// Emit discards the whole queue, not just its oldest frames, when the next frame would push it
// past 64 KiB.
constexpr qsizetype kAutoQueueCap = 64 * 1024;
// NameRecord keeps at most 20 name bytes after the kind digit, so a record is 21 bytes.
constexpr int kNameChars = 20;
// 0xE2 rejects longer text; 0xF2 appends a terminating zero only when the text is shorter than
// this.
constexpr int kUserDataChars = 16;

// Steady clock, so revertAt and nextToggleAt stay consistent across wall-clock changes; these
// ticks are only compared with one another.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Written by 0x1A and read back by 0x1B through ThermostatRecord, with the same bit layout both
// ways.
struct TThermostat {
    bool enabled = false;
    uint8_t action = 0;   // 0 on, 1 off, 2 on for a time, 3 off for a time
    uint8_t tendency = 0; // timed actions: 0 on a rise above upper, 1 on a fall below lower
    uint8_t spare = 0;    // low flag bits, kept as written
    int16_t upper = 0;    // tenths of a degree
    int16_t lower = 0;
    uint8_t time = 0; // half seconds
    uint8_t errorAction = 0;
};

struct TOutput {
    bool state = false;
    int64_t revertAt = 0; // timed switch or pulse running until this tick (0: none)
    // The state Advance restores once revertAt has passed.
    bool revertState = false;
    QByteArray name;
    // Only one digit of it is sent: NameRecord writes kind % 10.
    uint8_t kind = 0;
    uint8_t pulseCode = 0; // 0 static, 2 positive pulse, 3 negative pulse
    uint8_t pulseTime = 1; // half seconds
    TThermostat thermostat;
};

struct TInput {
    bool state = false;
    QByteArray name;
    uint8_t kind = 0;
    // Incremented by State::SetInput on the edges counterMode selects, and only for inputs below
    // CounterCount.
    uint32_t counter = 0;
    // Bit 1 counts rising edges and bit 0 counts falling edges, so 3 counts both; 0x6A sets it
    // from the top two bits of its request byte.
    uint8_t counterMode = 2; // 0 none, 1 falling, 2 rising, 3 both
};

// "N/M" in the type name gives the input and output counts.
bool CountsFromType(const QString& type, int& inputs, int& outputs) {
    // Only text before the first ';' is searched, and the first word with a '/' whose two halves
    // both parse wins: "X 16/8; v1" gives 16 inputs and 8 outputs.
    const QString name = type.section(QLatin1Char(';'), 0, 0);
    for (const QString& word : name.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!word.contains(QLatin1Char('/'))) continue;
        bool okIn = false, okOut = false;
        const int in = word.section(QLatin1Char('/'), 0, 0).toInt(&okIn);
        const int out = word.section(QLatin1Char('/'), 1).toInt(&okOut);
        // A word such as "a/b" that doesn't parse is passed over and the search goes on.
        if (okIn && okOut) {
            inputs = in;
            outputs = out;
            return true;
        }
    }
    // Outputs are left untouched, so the caller's defaults stand.
    return false;
}

// Rewrites the "N/M" word so that the module identifies with the counts it simulates.
QString WithCounts(const QString& type, int inputs, int outputs) {
    // The ';' tail is split off and appended unchanged after the name is rewritten.
    const qsizetype end = type.indexOf(QLatin1Char(';'));
    QString name = end < 0 ? type : type.left(end);
    const QString rest = end < 0 ? QString() : type.mid(end);
    QStringList words = name.split(QLatin1Char(' '));
    for (QString& word : words) {
        if (!word.contains(QLatin1Char('/'))) continue;
        // The first word containing '/' is replaced: "X 16/8; v1" with 4 and 2 becomes "X 4/2;
        // v1".
        word = QStringLiteral("%1/%2").arg(inputs).arg(outputs);
        return words.join(QLatin1Char(' ')) + rest;
    }
    return type;
}

// The first state goes to bit 0 of the last byte: ten states with 0 and 9 on give two bytes, 02
// 01. An empty vector still gives one zero byte.
QByteArray BitField(const std::vector<bool>& states) {
    const int n = int(states.size());
    const int bytes = std::max(1, (n + 7) / 8);
    QByteArray field(bytes, '\0');
    for (int i = 0; i < n; ++i)
        if (states[i]) field[bytes - 1 - i / 8] = char(uint8_t(field[bytes - 1 - i / 8]) | (1u << (i % 8)));
    return field;
}

// Big-endian, high byte first, as every multi-byte value in the answers is.
void AppendBE16(QByteArray& out, uint16_t v) {
    out.append(char(v >> 8));
    out.append(char(v & 0xFF));
}

void AppendBE32(QByteArray& out, uint32_t v) {
    AppendBE16(out, uint16_t(v >> 16));
    AppendBE16(out, uint16_t(v & 0xFFFF));
}

// Reads a big-endian pair at at and at+1; callers check the data length first.
uint16_t BE16(const QByteArray& d, int at) {
    return uint16_t((uint8_t(d[at]) << 8) | uint8_t(d[at + 1]));
}

// A kind digit, the name, then zero padding to 21 bytes: kind 3 and "Pump" give "3Pump" followed
// by 16 zeros.
QByteArray NameRecord(uint8_t kind, const QByteArray& name) {
    QByteArray record = QByteArray::number(kind % 10) + name.left(kNameChars);
    // The name is cut to 20 bytes first, so the padding count is never negative.
    record.append(QByteArray(21 - record.size(), '\0'));
    return record;
}

} // namespace

// All mutable simulation state sits behind one lock. The public methods take the lock and then
// call these helpers, which don't lock themselves.
struct TSimModule::State {
    TSimOptions options;               // resolved: counts filled in, type text matching them
    mutable std::recursive_mutex lock; // guards everything below; recursive so listeners may read state

    // Replaced by options.address in the constructor.
    uint8_t address = 49;
    uint8_t speedCode = 6;
    // Execute clears it at the start of every request, so only the request immediately before an
    // 0xE0 can unlock it.
    bool unlocked = false; // 0xE4 seen as the previous request
    // Stored by 0xE1 and returned by 0xF1 without being interpreted; flagByte works the same way
    // with 0xEE and 0xFE.
    uint8_t optionByte = 0;
    uint8_t flagByte = 0;
    QByteArray userData; // up to 16 characters
    std::vector<TInput> inputs;
    std::vector<TOutput> outputs;
    // 215 means 21.5 °C; SetTemperature rounds to tenths.
    int16_t temperature = 215; // tenths of a degree
    // While set, every input change queues a frame with all input states.
    bool autoSend = false;
    // A silent module still logs each request but never executes or answers it.
    bool silent = false;

    // Updated in HandleFrame before the silence and drop checks, so dropped requests are counted
    // too.
    int requestCount = 0;
    uint8_t lastInstruction = 0;
    QByteArray instructions; // of every request so far, the oldest dropped past kInstructionLog
    QByteArray lastRequestData;

    // Frames from Emit, waiting to be taken by TakeAutoMessages.
    QByteArray autoQueue;
    // Keyed by the ids AddAutoListener hands out; Emit calls them with the lock held.
    std::map<int, TAutoListener> listeners;
    int nextListenerId = 1;

    // Seeded from options.randomSeed, so drops, noise and garbage repeat for the same seed and
    // request sequence.
    std::mt19937 rng;
    // nextToggleAt and toggleStep drive the round-robin input toggling in Advance.
    int64_t nextToggleAt = 0;
    int toggleStep = 0;

    // Zero whenever the counters option is off, so every counter instruction and accessor sees no
    // counters.
    int CounterCount() const { return options.counters ? std::min(int(inputs.size()), kMaxCounters) : 0; }
    // Draws from [0, 1), so probability 0 never passes and 1 always does.
    bool Random(double probability) {
        return std::uniform_real_distribution<double>(0, 1)(rng) < probability;
    }
    // Both bounds are inclusive.
    int RandomInt(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    void Advance(int64_t now);
    void SetInput(int index, bool on);
    void Emit(const QByteArray& frame);
    void SwitchOutput(int index, bool on);
    void StartTimed(int index, bool on, bool after, int64_t ms);
    void ApplyThermostats(int16_t before, int16_t after);
    uint8_t OutputModeByte(const TOutput& o) const;
    QByteArray ThermostatRecord(int index) const;
    bool Execute(const TTesselFormat97& req, uint8_t& ack, QByteArray& data);
    QByteArray Garbage(int count);
    QByteArray WithNoise(const QByteArray& answer, uint8_t signature);
};

void TSimModule::State::Emit(const QByteArray& frame) {
    // Listeners still get every frame even when the queue is dropped.
    if (autoQueue.size() + frame.size() > kAutoQueueCap) autoQueue.clear(); // nobody collects them
    autoQueue.append(frame);
    // The recursive lock lets a listener call the module's getters from the same thread without
    // deadlock.
    for (auto& [id, listener] : listeners)
        listener(frame);
}

void TSimModule::State::SetInput(int index, bool on) {
    TInput& in = inputs[index];
    // An unchanged state neither counts nor emits, so repeated SetInput calls are harmless.
    if (in.state == on) return;
    in.state = on;
    // Counting happens whether or not autoSend is on.
    if (index < CounterCount()) {
        const bool rising = in.counterMode & 2, falling = in.counterMode & 1;
        if ((on && rising) || (!on && falling)) ++in.counter;
    }
    if (!autoSend) return;
    // The frame carries every input's state, not just the one that changed.
    std::vector<bool> states;
    for (const TInput& i : inputs)
        states.push_back(i.state);
    Emit(BuildFrame(address, 0, kAckAutoInputs, BitField(states)));
}

void TSimModule::State::SwitchOutput(int index, bool on) {
    // A plain switch cancels any timed revert still pending on that output.
    outputs[index].state = on;
    outputs[index].revertAt = 0;
}

void TSimModule::State::StartTimed(int index, bool on, bool after, int64_t ms) {
    TOutput& o = outputs[index];
    o.state = on;
    o.revertState = after;
    // At least 1 ms, so revertAt stays nonzero and in the future even for a zero time.
    o.revertAt = NowMs() + std::max<int64_t>(ms, 1);
}

// Time is simulated lazily: each public entry point calls this with the current tick before it
// reads or changes state.
void TSimModule::State::Advance(int64_t now) {
    for (TOutput& o : outputs) {
        // A revert fires when now reaches revertAt exactly, not only after it.
        if (o.revertAt == 0 || now < o.revertAt) continue;
        o.state = o.revertState;
        o.revertAt = 0;
    }
    const int period = options.toggleInputsMs;
    if (period <= 0 || inputs.empty()) return;
    // Catch up after a late tick, but never by more than two rounds of the inputs.
    for (int steps = 0; now >= nextToggleAt; ++steps) {
        if (steps >= 2 * int(inputs.size())) {
            nextToggleAt = now + period;
            break;
        }
        // toggleStep only grows; the modulo walks the inputs in turn, one per period.
        const int index = toggleStep++ % int(inputs.size());
        SetInput(index, !inputs[index].state);
        // Each step is scheduled from the previous one rather than from now, so the rhythm holds
        // across ticks that are a little late.
        nextToggleAt += period;
    }
}

// Actions 0/1 follow the level with the limits as hysteresis; the timed actions
// fire once when the critical limit is crossed.
void TSimModule::State::ApplyThermostats(int16_t before, int16_t after) {
    for (int i = 0; i < int(outputs.size()); ++i) {
        const TThermostat& t = outputs[i].thermostat;
        if (!t.enabled) continue;
        // Both comparisons are strict, so a temperature between the limits, or equal to one,
        // leaves actions 0 and 1 alone.
        const bool high = after > t.upper, low = after < t.lower;
        switch (t.action) {
        case 0:
        case 1:
            // Action 0 switches on above upper and off below lower; action 1 does the reverse.
            if (high || low) SwitchOutput(i, high == (t.action == 0));
            break;
        default: {
            // Tendency 0 fires only when the temperature moves from at or below upper to above it;
            // tendency 1 mirrors that at lower. Staying past the limit doesn't fire again.
            const bool crossed = t.tendency == 0 ? (before <= t.upper && high) : (before >= t.lower && low);
            // Action 2 turns on and later off; action 3 turns off and later on. The time is in
            // half seconds, so 4 gives 2000 ms.
            if (crossed) StartTimed(i, t.action == 2, t.action != 2, int64_t(t.time) * 500);
        }
        }
    }
}

uint8_t TSimModule::State::OutputModeByte(const TOutput& o) const {
    const TThermostat& t = o.thermostat;
    // Thermostat outputs report 0xA0 plus action << 1 plus tendency: action 2 with tendency 1
    // gives 0xA5.
    if (t.enabled) return uint8_t(0x80 | 0x20 | ((t.action & 3) << 1) | (t.tendency & 1));
    // Outputs without a thermostat report the pulse code.
    return uint8_t(o.pulseCode & 3);
}

// Eight bytes: output number, flags, upper, lower, time, error action. The default heating output
// 2 gives 02 80 00 DC 00 C8 00 01.
QByteArray TSimModule::State::ThermostatRecord(int index) const {
    const TThermostat& t = outputs[index].thermostat;
    QByteArray r;
    r.append(char(index + 1));
    r.append(
        char((t.enabled ? 0x80 : 0) | ((t.action & 3) << 5) | ((t.tendency & 1) << 4) | (t.spare & 0x0F)));
    AppendBE16(r, uint16_t(t.upper));
    AppendBE16(r, uint16_t(t.lower));
    r.append(char(t.time));
    r.append(char(t.errorAction));
    return r;
}

QByteArray TSimModule::State::Garbage(int count) {
    QByteArray g;
    for (int i = 0; i < count; ++i) {
        // Every byte value is equally likely; only '*' is then replaced.
        char c = char(RandomInt(0, 255));
        if (c == '*') c = '#'; // a stray frame start would be noise of another kind
        g.append(c);
    }
    return g;
}

// Line garbage may come before the answer; broken frames only follow it. A
// stack that takes one candidate frame per arrival would otherwise lose the
// answer behind a broken frame in the same read, and a truncated frame would
// swallow the answer's first bytes.
QByteArray TSimModule::State::WithNoise(const QByteArray& answer, uint8_t signature) {
    QByteArray out;
    if (Random(0.5)) out += Garbage(RandomInt(1, 6));
    out += answer;
    // Address 7 or 8, whichever isn't this module's, so the extra frames never carry its address.
    const uint8_t other = uint8_t(address == 7 ? 8 : 7); // some other module on the line
    // Adds 1 to 201, so the extra frames never repeat the request's signature.
    const uint8_t otherSig = uint8_t(signature + 1 + RandomInt(0, 200));
    if (Random(0.5)) {
        QByteArray bad = BuildFrame(other, otherSig, 0, Garbage(RandomInt(0, 4)));
        // Changing the second-to-last byte turns a well-formed frame into a broken one.
        bad[bad.size() - 2] = char(uint8_t(bad[bad.size() - 2]) ^ 0x5A);
        out += bad;
    }
    if (Random(0.3)) {
        const QByteArray cut = BuildFrame(other, otherSig, 0, Garbage(RandomInt(0, 3)));
        // Dropping 1 to 3 bytes from the end leaves a truncated frame; only garbage may follow it.
        out += cut.left(cut.size() - RandomInt(1, 3));
    }
    if (Random(0.5)) out += Garbage(RandomInt(1, 6));
    return out;
}

// Returns false when no answer at all should go out; true means an answer with the ack and data
// set here. An out-of-range request still gets an answer, with ack 3.
bool TSimModule::State::Execute(const TTesselFormat97& req, uint8_t& ack, QByteArray& data) {
    const QByteArray& d = req.data;
    const int nIn = int(inputs.size()), nOut = int(outputs.size()), nCnt = CounterCount();
    const bool wasUnlocked = unlocked;
    unlocked = false;
    ack = kAckOk;
    data.clear();
    // Both lambdas return true, so a rejected request is still answered, with an error ack and no
    // data.
    auto bad = [&] {
        ack = kAckBadData;
        return true;
    };
    auto unsupported = [&] {
        ack = kAckUnknown;
        return true;
    };
    // One index byte: 0 = all (when allowed), else 1..count.
    auto indexOk = [&](int count, bool allowAll) {
        if (d.size() != 1) return false;
        const int i = uint8_t(d[0]);
        return (allowAll && i == 0) || (i >= 1 && i <= count);
    };

    switch (req.instruction) {
    case 0xF3:
        // Carries the type text built in the constructor, whose "N/M" word matches the simulated
        // counts.
        data = options.typeText.toLatin1();
        return true;
    case 0xF0:
        data.append(char(address));
        data.append(char(speedCode));
        return true;
    case 0xE4:
        unlocked = true;
        return true;
    case 0xE0: {
        // Needs 0xE4 as the previous request. The answer still comes from the old address because
        // HandleFrame captures it first.
        if (!wasUnlocked || d.size() != 2) return bad();
        const uint8_t newAddress = uint8_t(d[0]), code = uint8_t(d[1]);
        if (newAddress > kHighestBusAddress || code >= kSpeedCodes) return bad();
        address = newAddress;
        speedCode = code;
        return true;
    }
    case 0xF2:
        // A leading zero, the text, then a zero only when the text is shorter than 16: "abc" gives
        // 00 61 62 63 00.
        data.append('\0');
        data.append(userData);
        if (userData.size() < kUserDataChars) data.append('\0');
        return true;
    case 0xE2: {
        // Set takes the same layout as 0xF2 returns; the text ends at the first zero after the
        // leading one.
        if (d.isEmpty() || d[0] != '\0') return bad();
        QByteArray text = d.mid(1);
        const qsizetype zero = text.indexOf('\0');
        if (zero >= 0) text.truncate(zero);
        if (text.size() > kUserDataChars) return bad();
        userData = text;
        return true;
    }
    case 0xF1:
        data.append(char(optionByte));
        return true;
    case 0xE1:
        if (d.size() != 1) return bad();
        optionByte = uint8_t(d[0]);
        return true;
    case 0xFE:
        data.append(char(flagByte));
        return true;
    case 0xEE:
        if (d.size() != 1) return bad();
        flagByte = uint8_t(d[0]);
        return true;
    case 0xE3:
        return true;
    case 0xFA:
        // Eight bytes: product, serial and the 32-bit extra value, all big-endian.
        AppendBE16(data, options.product);
        AppendBE16(data, options.serial);
        AppendBE32(data, options.mfgExtra);
        return true;
    case 0xEB: {
        // Product and serial select the module; an optional fifth byte is its new address.
        if (d.size() != 4 && d.size() != 5) return bad();
        if (BE16(d, 0) != options.product || BE16(d, 2) != options.serial) return false; // not us: stay quiet
        if (d.size() == 5) {
            if (uint8_t(d[4]) > kHighestBusAddress) return bad();
            address = uint8_t(d[4]);
        }
        return true;
    }
    case 0x31: {
        // 0x31 returns the inputs as a BitField; 0x30 returns the outputs the same way.
        std::vector<bool> s;
        for (const TInput& i : inputs)
            s.push_back(i.state);
        data = BitField(s);
        return true;
    }
    case 0x30: {
        std::vector<bool> s;
        for (const TOutput& o : outputs)
            s.push_back(o.state);
        data = BitField(s);
        return true;
    }
    case 0x20:
        if (d.isEmpty()) return bad();
        // Each byte's low 7 bits name an output and bit 7 its new state. All bytes are checked
        // first, so one bad byte switches nothing: 81 03 turns output 1 on and output 3 off.
        for (char b : d)
            if ((b & 0x7F) < 1 || (b & 0x7F) > nOut) return bad();
        for (char b : d)
            SwitchOutput((b & 0x7F) - 1, b & 0x80);
        return true;
    case 0x23: {
        if (d.size() != 2) return bad();
        const int n = d[0] & 0x7F;
        const bool on = d[0] & 0x80;
        if (n < 1 || n > nOut) return bad();
        const int seconds = uint8_t(d[1]);
        TOutput& o = outputs[n - 1];
        // Zero seconds switches permanently.
        if (seconds == 0)
            SwitchOutput(n - 1, on);
        else
            StartTimed(n - 1, on, o.revertAt ? o.revertState : o.state, int64_t(seconds) * 1000);
        return true;
    }
    case 0x25: {
        if (!indexOk(nOut, false)) return bad();
        const int i = uint8_t(d[0]) - 1;
        // Code 3 pulses off and then back on; any other code, static included, pulses on and then
        // off.
        const bool negative = outputs[i].pulseCode == 3;
        // Half seconds with a minimum of one: the bell on output 1 (time 2) pulses for 1000 ms.
        StartTimed(i, !negative, negative, std::max<int64_t>(outputs[i].pulseTime, 1) * 500);
        return true;
    }
    case 0x60: {
        if (!options.counters) return unsupported();
        if (d.size() != 1) return bad();
        // Low 6 bits pick a counter, where 0 means all of them; bit 7 clears each counter after it
        // has been read.
        const int n = d[0] & 0x3F;
        const bool clear = d[0] & 0x80;
        if (n > nCnt) return bad();
        data.append(char(32));
        // With n = 0 and three counters the answer is 32 followed by three 4-byte counts, 13 bytes
        // in all.
        for (int i = (n ? n - 1 : 0); i < (n ? n : nCnt); ++i) {
            AppendBE32(data, inputs[i].counter);
            if (clear) inputs[i].counter = 0;
        }
        return true;
    }
    case 0x6B:
        if (!options.counters) return unsupported();
        if (!indexOk(nCnt, true)) return bad();
        for (int i = 0; i < nCnt; ++i)
            if (d[0] == 0 || uint8_t(d[0]) == i + 1)
                data.append(char((inputs[i].counterMode << 6) | (i + 1)));
        return true;
    case 0x6A: {
        if (!options.counters) return unsupported();
        if (d.size() != 1) return bad();
        const int n = d[0] & 0x3F;
        if (n < 1 || n > nCnt) return bad();
        // Mode sits in the top two bits, as 0x6B reports it; bits 6 and 7 don't count toward the
        // number.
        inputs[n - 1].counterMode = uint8_t(uint8_t(d[0]) >> 6);
        return true;
    }
    case 0x10:
        if (d.size() != 1) return bad();
        // Any nonzero byte turns automatic input messages on.
        autoSend = d[0] != 0;
        return true;
    case 0x11:
        data.append(autoSend ? 'a' : '\0');
        return true;
    case 0x51:
        if (!options.thermometer) return unsupported();
        // Only sensor 1 exists; the answer is 01 and then tenths of a degree, so 21.5 °C gives 01
        // 00 D7.
        if (d.size() != 1 || d[0] != 1) return bad();
        data.append(char(1));
        AppendBE16(data, uint16_t(temperature));
        return true;
    case 0x3B:
    case 0x3A: {
        if (!options.names) return unsupported();
        // 0x3B reads input names and 0x3A output names, each as a 21-byte NameRecord.
        const bool isInput = req.instruction == 0x3B;
        if (!indexOk(isInput ? nIn : nOut, false)) return bad();
        const int i = uint8_t(d[0]) - 1;
        data = isInput ? NameRecord(inputs[i].kind, inputs[i].name)
                       : NameRecord(outputs[i].kind, outputs[i].name);
        return true;
    }
    case 0x2B:
    case 0x2A: {
        // Refused whenever names are off or made read-only by the options.
        if (!options.names || options.readOnlyNames) return unsupported();
        const bool isInput = req.instruction == 0x2B;
        const int count = isInput ? nIn : nOut;
        // The index and then a 21-byte record laid out as NameRecord makes it.
        if (d.size() != 22 || uint8_t(d[0]) < 1 || uint8_t(d[0]) > count) return bad();
        QByteArray record = d.mid(1);
        // Trailing zeros are stripped, so an all-zero record gives an empty name with kind 0.
        while (!record.isEmpty() && record.back() == '\0')
            record.chop(1);
        // A leading digit becomes the kind; otherwise the kind is 0.
        const uint8_t kind =
            (!record.isEmpty() && record[0] >= '0' && record[0] <= '9') ? uint8_t(record[0] - '0') : 0;
        const QByteArray name = record.mid(1);
        const int i = uint8_t(d[0]) - 1;
        if (isInput) {
            inputs[i].name = name;
            inputs[i].kind = kind;
        } else {
            outputs[i].name = name;
            outputs[i].kind = kind;
        }
        return true;
    }
    case 0x38:
        if (!indexOk(nOut, true)) return bad();
        for (int i = 0; i < nOut; ++i)
            if (d[0] == 0 || uint8_t(d[0]) == i + 1) data.append(char(OutputModeByte(outputs[i])));
        return true;
    case 0x36:
        if (!indexOk(nOut, true)) return bad();
        // Two bytes per selected output: pulse code, then pulse time.
        for (int i = 0; i < nOut; ++i) {
            if (d[0] != 0 && uint8_t(d[0]) != i + 1) continue;
            data.append(char(outputs[i].pulseCode));
            data.append(char(outputs[i].pulseTime));
        }
        return true;
    case 0x26: {
        // Codes 0..3 are accepted, and the time isn't checked; 0x25 later treats 0 as one half
        // second.
        if (d.size() != 3 || uint8_t(d[0]) < 1 || uint8_t(d[0]) > nOut || uint8_t(d[1]) > 3) return bad();
        TOutput& o = outputs[uint8_t(d[0]) - 1];
        o.pulseCode = uint8_t(d[1]);
        o.pulseTime = uint8_t(d[2]);
        return true;
    }
    case 0x1B:
        if (!options.thermometer) return unsupported();
        if (!indexOk(nOut, true)) return bad();
        // One 8-byte ThermostatRecord per selected output.
        for (int i = 0; i < nOut; ++i)
            if (d[0] == 0 || uint8_t(d[0]) == i + 1) data.append(ThermostatRecord(i));
        return true;
    case 0x1A: {
        if (!options.thermometer) return unsupported();
        // Index, then the 8-byte record whose first byte (the output number) is not used.
        if (d.size() != 9 || uint8_t(d[0]) < 1 || uint8_t(d[0]) > nOut) return bad();
        const int i = uint8_t(d[0]) - 1;
        TThermostat& t = outputs[i].thermostat;
        const uint8_t flags = uint8_t(d[2]);
        t.enabled = flags & 0x80;
        t.action = (flags >> 5) & 3;
        t.tendency = (flags >> 4) & 1;
        t.spare = flags & 0x0F;
        t.upper = int16_t(BE16(d, 3));
        t.lower = int16_t(BE16(d, 5));
        t.time = uint8_t(d[7]);
        t.errorAction = uint8_t(d[8]);
        // With before equal to after no crossing can fire, so only actions 0 and 1 react at once
        // to the new limits.
        if (t.enabled) ApplyThermostats(temperature, temperature);
        return true;
    }
    default:
        return unsupported();
    }
}

TSimModule::TSimModule(const TSimOptions& options) : s_(std::make_unique<State>()) {
    TSimOptions& o = s_->options;
    o = options;
    // The legacy type text has no "N/M" word, so the 8/8 set here stands and the text isn't
    // rewritten.
    if (o.legacy) {
        o.typeText = QStringLiteral("Ralvo; v0094.01; x");
        o.inputs = o.outputs = 8;
        o.counters = false;
    }
    int typeIn = 8, typeOut = 8;
    const bool typed = CountsFromType(o.typeText, typeIn, typeOut);
    // A negative count asks for the count from the type text, or 8 if it gives none.
    if (o.inputs < 0) o.inputs = typeIn;
    if (o.outputs < 0) o.outputs = typeOut;
    o.inputs = std::clamp(o.inputs, 0, kMaxPoints);
    o.outputs = std::clamp(o.outputs, 0, kMaxPoints);
    // Example: "X 16/8" with 200 inputs requested is clamped to 127 inputs and reported as "X
    // 127/8".
    if (typed) o.typeText = WithCounts(o.typeText, o.inputs, o.outputs);
    o.dropRate = std::clamp(o.dropRate, 0.0, 1.0);
    o.latencyMs = std::max(o.latencyMs, 0);
    o.toggleInputsMs = std::max(o.toggleInputsMs, 0);

    s_->address = o.address;
    s_->rng.seed(o.randomSeed);
    s_->userData = "Ralvo sim";
    s_->inputs.resize(size_t(o.inputs));
    s_->outputs.resize(size_t(o.outputs));
    for (int i = 0; i < o.inputs; ++i)
        s_->inputs[i].name = "Vstup " + QByteArray::number(i + 1);
    for (int i = 0; i < o.outputs; ++i)
        s_->outputs[i].name = "Vystup " + QByteArray::number(i + 1);
    // A bell on a positive pulse, heating under a thermostat, a negative pulse:
    // enough variety for the output modes to be decoded and shown.
    if (o.outputs >= 1) {
        s_->outputs[0].name = "Zvonek";
        s_->outputs[0].pulseCode = 2;
        s_->outputs[0].pulseTime = 2;
    }
    if (o.outputs >= 2 && o.thermometer) {
        TOutput& heating = s_->outputs[1];
        heating.name = "Topeni";
        // Enabled, action 0, tendency 0, no spare bits, upper 22.0 °C, lower 20.0 °C, time 0,
        // error action 1.
        heating.thermostat = {true, 0, 0, 0, 220, 200, 0, 1};
    }
    if (o.outputs >= 3) {
        s_->outputs[2].pulseCode = 3;
        s_->outputs[2].pulseTime = 6;
    }
    if (o.inputs >= 1) s_->inputs[0].name = "Tlacitko";
    // The first input toggle comes one period after construction.
    if (o.toggleInputsMs > 0) s_->nextToggleAt = NowMs() + o.toggleInputsMs;
}

TSimModule::~TSimModule() = default;

QByteArray TSimModule::HandleFrame(const QByteArray& frame) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    // Malformed frames and parse errors get no answer and aren't logged.
    if (ValidateFrame(frame) != 0) return {};
    TTesselFormat97 req;
    try {
        req = ParseFrame(frame);
    } catch (const ETesselFrameError&) {
        return {};
    }
    const bool broadcast = req.address == kBroadcastAddress;
    // The module takes requests for its own address, the universal address and broadcast.
    if (req.address != s_->address && req.address != kUniversalAddress && !broadcast) return {};
    ++s_->requestCount;
    s_->lastInstruction = req.instruction;
    // When the log is full its oldest half is dropped, keeping the most recent instructions.
    if (s_->instructions.size() >= kInstructionLog) s_->instructions.remove(0, kInstructionLog / 2);
    s_->instructions.append(char(req.instruction));
    s_->lastRequestData = req.data;
    // Silence and drops model a request that never reached the module: no effect.
    if (s_->silent) return {};
    if (s_->options.dropRate > 0 && s_->Random(s_->options.dropRate)) return {};
    // Pending reverts and toggles are applied first, so the request sees up-to-date states.
    s_->Advance(NowMs());

    const uint8_t answerAddress = s_->address; // the answer to 0xE0/0xEB still comes from the old address
    uint8_t ack = kAckOk;
    QByteArray data;
    // A broadcast is executed but never answered.
    if (!s_->Execute(req, ack, data) || broadcast) return {};
    // XOR with 0x55 makes the answer's signature differ from the request's.
    const uint8_t signature = s_->options.wrongSignatures ? uint8_t(req.signature ^ 0x55) : req.signature;
    const QByteArray answer = BuildFrame(answerAddress, signature, ack, data);
    // The noise gets the request's real signature, so its fake frames still differ from it.
    return s_->options.noise ? s_->WithNoise(answer, req.signature) : answer;
}

QByteArray TSimModule::TakeAutoMessages() {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    // Advance may toggle inputs and emit frames, so they are included in this batch.
    s_->Advance(NowMs());
    QByteArray out;
    // Swapping leaves the queue empty for the next batch.
    out.swap(s_->autoQueue);
    return out;
}

void TSimModule::SetInput(int number, bool on) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    // Numbers are 1-based; out-of-range numbers are ignored.
    if (number < 1 || number > int(s_->inputs.size())) return;
    s_->SetInput(number - 1, on);
}

bool TSimModule::Input(int number) const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->Advance(NowMs());
    return number >= 1 && number <= int(s_->inputs.size()) && s_->inputs[number - 1].state;
}

bool TSimModule::Output(int number) const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->Advance(NowMs());
    return number >= 1 && number <= int(s_->outputs.size()) && s_->outputs[number - 1].state;
}

QByteArray TSimModule::InputName(int number) const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return number >= 1 && number <= int(s_->inputs.size()) ? s_->inputs[number - 1].name : QByteArray();
}

QByteArray TSimModule::OutputName(int number) const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return number >= 1 && number <= int(s_->outputs.size()) ? s_->outputs[number - 1].name : QByteArray();
}

uint32_t TSimModule::Counter(int number) const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->Advance(NowMs());
    // Returns 0 for numbers beyond CounterCount, including every number when counters are off.
    return number >= 1 && number <= s_->CounterCount() ? s_->inputs[number - 1].counter : 0;
}

void TSimModule::SetCounter(int number, uint32_t value) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    if (number >= 1 && number <= s_->CounterCount()) s_->inputs[number - 1].counter = value;
}

void TSimModule::SetTemperature(double celsius) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    const int16_t before = s_->temperature;
    // Rounds to tenths and clamps to 16 bits: 22.04 gives 220, and 5000 °C saturates at 32767.
    s_->temperature = int16_t(std::clamp(std::lround(celsius * 10), -32768L, 32767L));
    // Passing both values lets the timed actions detect a crossing.
    s_->ApplyThermostats(before, s_->temperature);
}

void TSimModule::SetSilent(bool silent) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->silent = silent;
}

void TSimModule::SetLatency(int ms) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->options.latencyMs = std::max(ms, 0);
}

int TSimModule::LatencyMs() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return s_->options.latencyMs;
}

void TSimModule::SetDropRate(double rate) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->options.dropRate = std::clamp(rate, 0.0, 1.0);
}

void TSimModule::SetNoise(bool on) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->options.noise = on;
}

void TSimModule::SetWrongSignatures(bool on) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->options.wrongSignatures = on;
}

const TSimOptions& TSimModule::Options() const {
    return s_->options;
}

QByteArray TSimModule::Instructions() const {
    std::lock_guard g(s_->lock);
    return s_->instructions;
}

int TSimModule::RequestCount() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return s_->requestCount;
}

uint8_t TSimModule::LastInstruction() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return s_->lastInstruction;
}

QByteArray TSimModule::LastRequestData() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return s_->lastRequestData;
}

// Lets a caller apply due reverts and toggles without any request; MsUntilNextEvent says when to
// call next.
void TSimModule::Tick() {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->Advance(NowMs());
}

int TSimModule::AddAutoListener(TAutoListener listener) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    // Ids only grow, so a removed id is never handed out again.
    const int id = s_->nextListenerId++;
    s_->listeners.emplace(id, std::move(listener));
    return id;
}

void TSimModule::RemoveAutoListener(int id) {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    s_->listeners.erase(id);
}

int TSimModule::MsUntilNextEvent() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    int64_t next = -1;
    for (const TOutput& o : s_->outputs)
        if (o.revertAt && (next < 0 || o.revertAt < next)) next = o.revertAt;
    if (s_->options.toggleInputsMs > 0 && !s_->inputs.empty() && (next < 0 || s_->nextToggleAt < next))
        next = s_->nextToggleAt;
    // -1 means nothing is scheduled; otherwise the wait is clamped to 0..24 hours. With now 1000,
    // a revert at 1500 and a toggle at 1200, it returns 200.
    if (next < 0) return -1;
    return int(std::clamp<int64_t>(next - NowMs(), 0, 24 * 3600 * 1000));
}

uint8_t TSimModule::Address() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return s_->address;
}

int TSimModule::InputCount() const {
    // Fixed once the constructor has resolved the options.
    return s_->options.inputs;
}
int TSimModule::OutputCount() const {
    return s_->options.outputs;
}

int TSimModule::CounterCount() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return s_->CounterCount();
}

bool TSimModule::AutoSend() const {
    std::lock_guard<std::recursive_mutex> g(s_->lock);
    return s_->autoSend;
}

// Frames are found by their "*a" start and length; anything that does not
// validate is skipped one byte at a time, so a frame hidden behind a broken
// start is still found. The buffer is trimmed once per call.
QList<QByteArray> TSimFrameSplitter::Push(const QByteArray& bytes) {
    buffer_.append(bytes);
    QList<QByteArray> frames;
    const char* d = buffer_.constData();
    const qsizetype n = buffer_.size();
    // Size of a plausible frame header at p (0: none), and whether it is complete and valid.
    auto claimed = [&](qsizetype p) -> qsizetype {
        // "*a" and then a 16-bit big-endian length; the frame is that length plus 4. Bytes 2A 61
        // 00 07 claim 11 bytes. Claims outside 9..kMaxFrame count as no header.
        if (n - p < 4 || d[p] != '*' || d[p + 1] != 'a') return 0;
        const qsizetype size = ((uint8_t(d[p + 2]) << 8) | uint8_t(d[p + 3])) + 4;
        return size >= 9 && size <= kMaxFrame ? size : 0;
    };
    auto validAt = [&](qsizetype p) {
        const qsizetype size = claimed(p);
        // True only when the whole claimed frame is in the buffer and validates.
        return size > 0 && n - p >= size && ValidateFrame(d + p, size) == 0;
    };
    qsizetype pos = 0;
    while (pos < n) {
        // Jumps straight to the next '*'; when there is none, every remaining byte is noise and
        // gets trimmed.
        const char* star = static_cast<const char*>(memchr(d + pos, '*', size_t(n - pos)));
        if (!star) {
            pos = n;
            break;
        }
        pos = star - d;
        if (n - pos < 4) {
            // Once the second byte is known and isn't 'a', this '*' can't start a frame.
            if (n - pos >= 2 && d[pos + 1] != 'a') {
                ++pos;
                continue;
            }
            break; // a start that may still become a frame
        }
        const qsizetype size = claimed(pos);
        // An implausible length can't start a frame, so the search moves on one byte.
        if (size == 0) {
            ++pos;
            continue;
        }
        if (n - pos < size) {
            // Incomplete: wait for the rest unless a complete frame already follows,
            // in which case this start was noise.
            qsizetype next = pos + 1;
            // Tries each later '*' until a complete valid frame is found.
            while (next < n && !validAt(next)) {
                const char* s = static_cast<const char*>(memchr(d + next + 1, '*', size_t(n - next - 1)));
                next = s ? s - d : n;
            }
            // No complete frame follows, so bytes from pos are kept until more arrive.
            if (next >= n) break;
            pos = next;
            continue;
        }
        if (ValidateFrame(d + pos, size) == 0) {
            frames.append(buffer_.mid(pos, size));
            pos += size;
        } else {
            // A complete but invalid frame is skipped one byte at a time, so a real frame starting
            // inside it is still found.
            ++pos;
        }
    }
    // Everything before pos has been either returned as a frame or skipped as noise.
    buffer_.remove(0, pos);
    return frames;
}
