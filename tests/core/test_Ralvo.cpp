/*
 * Tests the Ralvo record codecs and the TRalvo device model. The model talks through a
 * TTesselStack whose loopback line hands each written frame to a TSimModule built from the
 * fixture's options. A test can queue fixed data blocks that answer requests in place of the
 * module. This lets it feed malformed, oversized or specially formatted answers to identification,
 * input and output reads, counters, names, thermostats, pulses and automatic messages. The tests
 * check both the requests the model writes and the state it caches.
 */
#include "support/LoopbackInterface.h"
#include "u_RalvoDevice.h"
#include "u_SimModule.h"
#include "u_TesselStack.h"

#include <gtest/gtest.h>

namespace {
TEST(RalvoRecords, Codecs) {
    // Bits are numbered across the whole field as one big-endian number. 0x0180 has bits 7 and 8
    // set, so the second byte holds indices 0-7 and the first byte holds 8-15.
    const TRalvoIOArray bits = DecodeIOBits(QByteArray::fromHex("0180"));
    ASSERT_EQ(bits.size(), 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bits[i], i == 7 || i == 8) << i;
    TRalvoIOArray four(4, true);
    // Passing the existing array makes its size the number of flags decoded: 0x05 sets indices 0
    // and 2 of four.
    four = DecodeIOBits(QByteArray::fromHex("05"), four);
    EXPECT_EQ(four, (TRalvoIOArray{true, false, true, false}));
    TRalvoIOArray wide(12, true);
    wide = DecodeIOBits(QByteArray::fromHex("00"), wide);
    EXPECT_TRUE(wide[8]); // bits the answer lacks are left as they were

    EXPECT_EQ(DecodeOutputMode(0xA5), (TRalvoOutputMode{1, 1, 2, 1}));
    EXPECT_EQ(DecodeOutputMode(0xC5), (TRalvoOutputMode{1, 2, 0, 0}));
    EXPECT_EQ(DecodeOutputMode(0x03), (TRalvoOutputMode{0, 3, 0, 0}));

    QString name;
    uint8_t kind = 9;
    QByteArray record;
    ASSERT_TRUE(EncodeNameRecord(QStringLiteral("Pump"), 2, record));
    EXPECT_TRUE(DecodeNameRecord(record, name, kind));
    EXPECT_EQ(name, QStringLiteral("Pump"));
    EXPECT_EQ(kind, 2);
    // A 30-character name is cut so the record stays 21 bytes: one kind byte followed by 20 name
    // bytes.
    ASSERT_TRUE(EncodeNameRecord(QString(30, 'x'), 1, record));
    EXPECT_EQ(record.size(), 21);
    EXPECT_FALSE(DecodeNameRecord(QByteArray(20, 'x'), name, kind)); // must be exactly 21 bytes
    // The kind is stored as a digit character, with kind 1 stored as '1', so a non-digit first
    // byte decodes as kind 0.
    EXPECT_TRUE(DecodeNameRecord(QByteArray("x") + QByteArray(20, '\0'), name, kind));
    EXPECT_EQ(kind, 0);

    TRalvoThermostatSettings t;
    t.F0 = 1;
    t.F1 = 2;
    t.F2 = 1;
    t.F3 = 5;
    t.Upper = 22.5f;
    t.Lower = -3.2f;
    t.Time = 7.5f;
    t.E = 9;
    const QByteArray rec = EncodeThermostat(t, 3);
    EXPECT_EQ(rec, QByteArray::fromHex("03d500e1ffe00f09"));
    // Decoding the encoded record must give back the same F1, Lower and Time values.
    const TRalvoThermostatSettings back = DecodeThermostat(rec.constData());
    EXPECT_EQ(back.F1, 2);
    EXPECT_FLOAT_EQ(back.Lower, -3.2f);
    EXPECT_FLOAT_EQ(back.Time, 7.5f);
}

// Fills the name record with zero bytes up to the 21-byte record size. The record passed in is at
// most 21 bytes.
QByteArray Padded(const QByteArray& record) {
    return record + QByteArray(21 - record.size(), '\0');
}

TEST(RalvoRecords, NamesAreWindows1250) {
    struct Read {
        QByteArray record;
        QString name;
    };
    const Read reads[] = {
        {Padded("1\xC8"
                "erpadlo \x9A"
                "achta \xF8"),
         QStringLiteral("Čerpadlo šachta ř")},
        {Padded("2Tlak \x80 100"), QStringLiteral("Tlak € 100")},
        {Padded("0A\x01"
                "B\x1F"
                "C\x7F"
                "D"),
         QStringLiteral("A B C D")},                             // control characters show as blanks
        {Padded(QByteArray("1A\0B", 4)), QStringLiteral("A B")}, // so does a 0 inside the name
        {Padded("1x\x98y"), QStringLiteral("x\uFFFDy")},         // a byte the code page leaves undefined
    };
    for (const auto& r : reads) {
        QString name;
        uint8_t kind = 0;
        ASSERT_TRUE(DecodeNameRecord(r.record, name, kind)) << r.record.toHex().constData();
        EXPECT_EQ(name, r.name) << r.record.toHex().constData();
    }

    struct Write {
        QString name;
        bool ok;
        QString unwritable;
    };
    const Write writes[] = {
        {QStringLiteral("Čerpadlo šachta ř"), true, {}},
        {QStringLiteral("Насос"), false, QStringLiteral("Н")},
        {QStringLiteral("Pumpa ø"), false, QStringLiteral("ø")},
        {QStringLiteral("Ventil 😀"), false, QStringLiteral("😀")},
        {QString(20, 'x') + QStringLiteral("😀"), true, {}}, // beyond the 20 stored characters: never sent
    };
    for (const auto& w : writes) {
        // The record starts non-empty so the test can see that a refused name clears it to size 0.
        QByteArray record = "old";
        QString bad;
        EXPECT_EQ(EncodeNameRecord(w.name, 1, record, &bad), w.ok) << qPrintable(w.name);
        // bad receives the first character that cannot be written, which is what the refusal
        // message names.
        EXPECT_EQ(bad, w.unwritable) << qPrintable(w.name);
        EXPECT_EQ(record.size(), w.ok ? 21 : 0) << qPrintable(w.name);
    }
    QByteArray record;
    ASSERT_TRUE(EncodeNameRecord(QStringLiteral("Čerpadlo šachta ř"), 1, record));
    EXPECT_EQ(record, Padded("1\xC8"
                             "erpadlo \x9A"
                             "achta \xF8"));
    EXPECT_EQ(UnwritableCharText(QStringLiteral("Н")), QStringLiteral("Znak „Н“ nelze do zařízení uložit."));
}

// A Ralvo device model talking to a simulated module through a loopback line.
struct RalvoFixture : ::testing::Test {
    // These options are read only when Start builds the simulator, so a test must change them
    // before calling Start.
    TSimOptions options;
    std::unique_ptr<TSimModule> sim;
    TIntfPtr<TLoopbackInterface> link = New<TLoopbackInterface>();
    TIntfPtr<TTesselStack> stack = New<TTesselStack>();
    TIntfPtr<TRalvo> ralvo;
    QList<QByteArray> fixedAnswers; // when set, answers these data blocks instead of the module

    // Builds a fresh simulator and device at the given address, then lowers the global answer
    // timeout so time-outs in tests stay short.
    void Start(uint8_t address = 49) {
        sim = std::make_unique<TSimModule>(options);
        link->Open();
        link->SetResponder([this](const QByteArray& w) {
            // Queued answers are used first, one per request, and each is wrapped in a frame with
            // the request's address and signature and ack 0. The model therefore takes it as the
            // matching answer.
            if (!fixedAnswers.isEmpty()) {
                const TTesselFormat97 r = ParseFrame(w);
                return BuildFrame(r.address, r.signature, 0, fixedAnswers.takeFirst());
            }
            return sim->HandleFrame(w);
        });
        stack->SetCommInterface(ICommunicationInterfacePtr(link.get()));
        ralvo = New<TRalvo>(address);
        stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
        g_DefaultAnswerTimeout = 200;
    }
    void TearDown() override {
        // g_DefaultAnswerTimeout is global, so it is put back to 1000 for later tests.
        g_DefaultAnswerTimeout = 1000;
        // ralvo may be null here, because IdentificationRules resets it after removing the device
        // itself.
        if (ralvo) stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
        stack->SetCommInterface(nullptr);
    }
};

TEST_F(RalvoFixture, IdentifiesTheModule) {
    options.typeText = QStringLiteral("RALVO ETH 4/4; v0102.03.04; f97; t1");
    Start();
    TRalvoInfo info;
    ASSERT_TRUE(ralvo->GetInfo(info));
    // The type text is split at ';' into type name, version and formats, and the type name also
    // yields the variant and the 4/4 input and output counts.
    EXPECT_EQ(info.typeName, QStringLiteral("RALVO ETH 4/4"));
    EXPECT_EQ(info.variant, QStringLiteral("ETH"));
    EXPECT_EQ(info.inputCount, 4);
    EXPECT_EQ(info.outputCount, 4);
    EXPECT_EQ(info.thermometerCount, 1);
    EXPECT_EQ(info.version, QStringLiteral("0102.03.04"));
    EXPECT_EQ(info.versionMajor, QStringLiteral("0102"));
    EXPECT_EQ(info.versionBuild, QStringLiteral("04"));
    EXPECT_EQ(info.formats, QSet<int>{97});
    EXPECT_FALSE(ralvo->IsLegacy());
    EXPECT_EQ(ralvo->CounterCount(), 4);
}

// A type answer is accepted when it starts with RALVO in any case, has an inputs/outputs pair, a
// 10-character version after 'v' and a formats field. The older "Ralvo; v0094..." form is also
// accepted, as legacy with 8 inputs and no counters.
TEST_F(RalvoFixture, IdentificationRules) {
    struct Case {
        const char* answer;
        bool identified;
        int inputs;
        bool legacy;
    };
    const Case cases[] = {
        {"RALVO ETH 4/4; v0102.03.04; f97; t1", true, 4, false},
        {"Ralvo; v0094.01; x", true, 8, true},
        {"RALVO 4/4; v0102.03.04", false, 0, false},          // no formats field
        {"RALVO 4/4; v0102.03; f97", false, 0, false},        // version not 10 characters
        {"OTHER 4/4; v0102.03.04; f97", false, 0, false},     // not a Ralvo
        {"RALVO x/4; v0102.03.04; f97", false, 0, false},     // no input/output pair
        {"ralvo usb 16/8; V0001.02.03; F65,97", true, 16, false},
    };
    Start();
    for (const auto& c : cases) {
        // Each case uses a new TRalvo, so nothing identified in an earlier case carries over.
        ralvo = New<TRalvo>(49);
        stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
        fixedAnswers = {QByteArray(c.answer)};
        EXPECT_EQ(ralvo->Identify(), c.identified) << c.answer;
        // The queue is cleared so any further request reaches the simulator.
        fixedAnswers.clear();
        EXPECT_EQ(ralvo->IsLegacy(), c.legacy) << c.answer;
        if (c.identified) {
            EXPECT_EQ(ralvo->InputCount(), c.inputs) << c.answer;
        }
        if (c.legacy) {
            EXPECT_EQ(ralvo->CounterCount(), 0);
        }
        stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
    }
    ralvo.reset();
}

struct ChangeLog {
    QList<QPair<int, bool>> singles;
    QList<int> manyCounts;
    // Records the 0-based index and new state of each single change.
    void OnOne(IRalvo*, uint16_t i, bool now, bool) { singles.append({i, now}); }
    // Records how many inputs changed in each batch notification.
    void OnMany(IRalvo*, const TIOsChngRec& c) { manyCounts.append(int(c.size())); }
};

TEST_F(RalvoFixture, InputsNotifyOnlyChanges) {
    Start();
    ChangeLog log;
    ralvo->InputChangedEvents().Add(&log, &ChangeLog::OnOne);
    ralvo->InputsChangedEvents().Add(&log, &ChangeLog::OnMany);
    TRalvoIOArray s;
    ASSERT_TRUE(ralvo->ReadInputs(s, true));
    // On the first read, all 8 inputs go from unknown to known, so each fires a single event and
    // one batch of 8 follows.
    EXPECT_EQ(log.singles.size(), 8); // unknown to known
    EXPECT_EQ(log.manyCounts, QList<int>{8});
    ASSERT_TRUE(ralvo->ReadInputs(s, true));
    EXPECT_EQ(log.singles.size(), 8); // nothing changed
    // SetInput takes a 1-based number, so input 3 is s[2], and the change is reported as index 2.
    sim->SetInput(3, !s[2]);
    ASSERT_TRUE(ralvo->ReadInputs(s, true));
    ASSERT_EQ(log.singles.size(), 9);
    EXPECT_EQ(log.singles.last().first, 2); // 0-based
    EXPECT_EQ(log.manyCounts.last(), 1);
    TRalvoIOArray stored;
    EXPECT_EQ(ralvo->GetInputStates(stored), 8);
    bool st = false;
    EXPECT_TRUE(ralvo->GetInputState(3, st));
    EXPECT_FALSE(ralvo->GetInputState(9, st));
    // The handlers are removed before log leaves scope, so the device holds no pointer to it.
    ralvo->InputChangedEvents().Remove(&log, &ChangeLog::OnOne);
    ralvo->InputsChangedEvents().Remove(&log, &ChangeLog::OnMany);
}

TEST_F(RalvoFixture, SwitchesOutputs) {
    Start();
    ASSERT_TRUE(ralvo->Identify());
    link->ClearWritten();
    ASSERT_TRUE(ralvo->SetOutput(3, true, 0, true));
    const TTesselFormat97 req = ParseFrame(link->Written().last());
    EXPECT_EQ(req.instruction, 0x20);
    // Output 3 switched on travels as 0x83, which is the output number with the high bit set.
    EXPECT_EQ(req.data, QByteArray(1, char(0x83)));
    EXPECT_TRUE(sim->Output(3));
    bool st = false;
    EXPECT_TRUE(ralvo->GetOutputState(3, st));
    EXPECT_TRUE(st);
    EXPECT_FALSE(ralvo->GetOutputState(2, st)); // never read: still unknown
    EXPECT_TRUE(ralvo->ReadOutput(3, st));
    EXPECT_TRUE(st);

    // Without waiting, the answer handler applies the state when the answer comes.
    ASSERT_TRUE(ralvo->SetOutput(2, true, 0, false));
    EXPECT_TRUE(ralvo->GetOutputState(2, st));
    EXPECT_FALSE(st);
    link->RaiseDataReceived(); // the answer arrives later
    EXPECT_TRUE(ralvo->GetOutputState(2, st));
    EXPECT_TRUE(st);

    ASSERT_TRUE(ralvo->SetOutput(1, true, 1, true));
    EXPECT_EQ(ParseFrame(link->Written().last()).instruction, 0x23);
    // A time of 1 switches to instruction 0x23, with the time byte after the output byte.
    EXPECT_EQ(ParseFrame(link->Written().last()).data, QByteArray::fromHex("8101"));
    EXPECT_TRUE(ralvo->SetOutputs({true, false}, true));
    // The two flags are sent for output 1 only, as 0x81 (on) with 0x02 after it.
    EXPECT_EQ(ParseFrame(link->Written().last()).data, QByteArray::fromHex("8102"));
}

TEST_F(RalvoFixture, CountersAndTheirModes) {
    Start();
    ASSERT_TRUE(ralvo->Identify());
    sim->SetCounter(1, 256);
    uint32_t v = 0;
    ASSERT_TRUE(ralvo->ReadCounter(1, v, false));
    EXPECT_EQ(v, 256u);
    // With clearing requested, the read still returns the value from before the clear, while both
    // the cache and the simulator drop to 0.
    ASSERT_TRUE(ralvo->ReadCounter(1, v, true));
    EXPECT_EQ(v, 256u);
    EXPECT_TRUE(ralvo->GetCounter(1, v));
    EXPECT_EQ(v, 0u); // cleared
    EXPECT_EQ(sim->Counter(1), 0u);

    ASSERT_TRUE(ralvo->SetCounterConfig(2, false, true));
    bool r = true, f = false;
    ASSERT_TRUE(ralvo->ReadCounterConfig(2, r, f));
    EXPECT_FALSE(r);
    EXPECT_TRUE(f);
    link->ClearWritten();
    // Counter 61 is refused before anything is written to the line.
    EXPECT_FALSE(ralvo->SetCounterConfig(61, true, true));
    EXPECT_TRUE(link->Written().isEmpty());
    // After a refresh, the counter configuration can be read from the cache without a request.
    EXPECT_TRUE(ralvo->RefreshAll(true, true, true, true));
    EXPECT_TRUE(ralvo->GetCounterConfig(2, r, f));
}

TEST_F(RalvoFixture, CounterAnswerLayout) {
    Start();
    ASSERT_TRUE(ralvo->Identify());
    // This fixed answer carries only counter 1, so reading all counters fails even though counter
    // 1 is cached as 256.
    fixedAnswers = {QByteArray::fromHex("2000000100")};
    TRalvoCounterArray values;
    EXPECT_FALSE(ralvo->ReadAllCounters(values)); // counter 2 is absent
    uint32_t v = 0;
    EXPECT_TRUE(ralvo->GetCounter(1, v));
    EXPECT_EQ(v, 256u);
    EXPECT_FALSE(ralvo->GetCounter(2, v));
    fixedAnswers = {QByteArray::fromHex("00")};
    EXPECT_FALSE(ralvo->ReadCounter(1, v, false)); // width 0: nothing present
    // An answer that is too short counts as a data error and not as a refused request.
    EXPECT_EQ(ralvo->GetLastError(), rrDataError);
}

TEST_F(RalvoFixture, ModulesWithoutFeaturesSayAck2) {
    // With these features off, the simulator refuses the matching instructions with ack 2.
    options.counters = false;
    options.names = false;
    options.thermometer = false;
    Start();
    ASSERT_TRUE(ralvo->Identify());
    EXPECT_GT(ralvo->CounterCount(), 0);
    uint32_t v = 0;
    EXPECT_FALSE(ralvo->ReadCounter(1, v, false));
    EXPECT_EQ(ralvo->GetLastAck(), 2);
    // After the first ack 2, the model sets its counter count to 0. RefreshAll then skips counters
    // and succeeds.
    EXPECT_EQ(ralvo->CounterCount(), 0); // never asked again
    EXPECT_TRUE(ralvo->RefreshAll(true, true, true, true));
    QString name;
    uint8_t kind = 0;
    EXPECT_FALSE(ralvo->ReadOutputName(1, name, kind));
    // A refused name read is reported as rrBadAck.
    EXPECT_EQ(ralvo->GetLastError(), rrBadAck);
    float c = 0;
    EXPECT_FALSE(ralvo->ReadTemperature(1, c));
}

TEST_F(RalvoFixture, NamesModesPulsesThermostatsTemperature) {
    Start();
    ASSERT_TRUE(ralvo->Identify());
    ASSERT_TRUE(ralvo->WriteOutputName(2, QStringLiteral("Pump"), 1));
    QString name;
    uint8_t kind = 0;
    ASSERT_TRUE(ralvo->ReadOutputName(2, name, kind));
    EXPECT_EQ(name, QStringLiteral("Pump"));
    EXPECT_EQ(kind, 1);
    ASSERT_TRUE(ralvo->WriteInputName(1, QStringLiteral("Door"), 2));
    ASSERT_TRUE(ralvo->ReadInputName(1, name, kind));
    EXPECT_EQ(name, QStringLiteral("Door"));

    AByte modes;
    ASSERT_TRUE(ralvo->ReadAllOutputModes(modes));
    EXPECT_EQ(modes.size(), 8);
    ASSERT_TRUE(ralvo->WritePulse(4, 1, 2.5f));
    uint8_t code = 0;
    float secs = 0;
    ASSERT_TRUE(ralvo->ReadPulse(4, code, secs));
    EXPECT_FLOAT_EQ(secs, 2.5f);
    ASingle all;
    ASSERT_TRUE(ralvo->ReadAllPulses(all));
    ASSERT_GE(all.size(), 4);
    // ReadAllPulses is 0-based, so pulse output 4 is at index 3.
    EXPECT_FLOAT_EQ(all[3], 2.5f);

    TRalvoThermostatSettings t;
    t.Upper = 25;
    t.Lower = 20.5f;
    t.Time = 3;
    ASSERT_TRUE(ralvo->WriteThermostat(5, t));
    TRalvoThermostatSettings back;
    ASSERT_TRUE(ralvo->ReadThermostat(5, back));
    EXPECT_FLOAT_EQ(back.Upper, 25);
    EXPECT_FLOAT_EQ(back.Lower, 20.5f);
    AInteger numbers;
    ARalvoThermostatSettings settings;
    ASSERT_TRUE(ralvo->ReadAllThermostats(numbers, settings));
    EXPECT_EQ(numbers.size(), settings.size());

    sim->SetTemperature(-4.5);
    float c = 0;
    ASSERT_TRUE(ralvo->ReadTemperature(1, c));
    EXPECT_FLOAT_EQ(c, -4.5f);
}

TEST_F(RalvoFixture, AutomaticMessagesUpdateInputs) {
    Start();
    ASSERT_TRUE(ralvo->Identify());
    // SetAutoSend switches automatic messages on in the module, which ReadAutoSendRaw then
    // confirms.
    ralvo->SetAutoSend(true);
    EXPECT_TRUE(ralvo->GetAutoSend());
    bool enabled = false;
    ASSERT_TRUE(ralvo->ReadAutoSendRaw(enabled));
    EXPECT_TRUE(enabled);
    sim->SetInput(5, true);
    // Automatic frames queued by the simulator after the input change are fed straight to the
    // stack, without a request.
    const QByteArray autoMsg = sim->TakeAutoMessages();
    ASSERT_FALSE(autoMsg.isEmpty());
    stack->ProcessReceived(autoMsg);
    bool st = false;
    EXPECT_TRUE(ralvo->GetInputState(5, st));
    EXPECT_TRUE(st);
}

TEST_F(RalvoFixture, BrokenAnswersAreErrorsNotCrashes) {
    Start();
    ASSERT_TRUE(ralvo->Identify());
    // The junk answers are empty, one control byte, seven 0xFF bytes and 3000 letters.
    const QByteArray junk[] = {QByteArray(), QByteArray(1, '\x01'), QByteArray(7, '\xff'), QByteArray(3000, 'z')};
    for (const QByteArray& j : junk) {
        QString name;
        uint8_t kind = 0;
        float c = 0;
        TRalvoThermostatSettings t;
        AInteger n;
        ARalvoThermostatSettings all;
        uint8_t code = 0;
        float s = 0;
        AByte modes;
        TRalvoIOArray io;
        // Eight copies, one for each read call below, so every call gets the same junk answer.
        // Only the absence of a crash is checked.
        fixedAnswers = {j, j, j, j, j, j, j, j};
        ralvo->ReadOutputName(1, name, kind);
        ralvo->ReadTemperature(1, c);
        ralvo->ReadThermostat(1, t);
        ralvo->ReadAllThermostats(n, all);
        ralvo->ReadPulse(1, code, s);
        ralvo->ReadAllOutputModes(modes);
        ralvo->ReadInputs(io, true);
        uint32_t v = 0;
        ralvo->ReadCounter(1, v, false);
        // The queue is cleared in case a call consumed no answer, so the next read reaches the
        // simulator.
        fixedAnswers.clear();
    }
    TRalvoIOArray io;
    // After all the junk, a normal read still works.
    EXPECT_TRUE(ralvo->ReadInputs(io, true));
    TRalvoIOArray stored;
    EXPECT_EQ(ralvo->GetInputStates(stored), 8); // a long answer never grows the module beyond its count
}
} // namespace

namespace {
TEST_F(RalvoFixture, CzechNamesRoundTripAndUnwritableOnesAreNotSent) {
    Start();
    ASSERT_TRUE(ralvo->Identify());
    const QString name = QStringLiteral("Čerpadlo šachta ř");
    const QByteArray bytes("\xC8"
                           "erpadlo \x9A"
                           "achta \xF8");
    ASSERT_TRUE(ralvo->WriteOutputName(2, name, 1));
    EXPECT_EQ(sim->OutputName(2), bytes); // as the module keeps it
    // The write request carries the output number, the kind as '1', and the name padded to 20
    // bytes. Here that is 17 Windows-1250 bytes and 3 zeros.
    EXPECT_EQ(sim->LastRequestData(), QByteArray("\x02"
                                                 "1") +
                                          bytes + QByteArray(3, '\0'));
    QString back;
    uint8_t kind = 0;
    ASSERT_TRUE(ralvo->ReadOutputName(2, back, kind));
    EXPECT_EQ(back, name);
    EXPECT_EQ(kind, 1);
    // A name read sends only the output number.
    EXPECT_EQ(sim->LastRequestData(), QByteArray("\x02"));

    const int requests = sim->RequestCount();
    const QByteArray before = sim->InputName(1);
    // "Б" has no Windows-1250 byte, so the write is refused before any request goes out.
    EXPECT_FALSE(ralvo->WriteInputName(1, QStringLiteral("Čerpadlo Б"), 0));
    EXPECT_EQ(ralvo->GetLastError(), rrBadText);
    EXPECT_EQ(ralvo->GetLastErrorText(), QStringLiteral("Znak „Б“ nelze do zařízení uložit."));
    EXPECT_EQ(sim->RequestCount(), requests); // nothing was sent, not even with "?"
    EXPECT_EQ(sim->InputName(1), before);
    // A successful request clears the stored error text.
    ASSERT_TRUE(ralvo->WriteInputName(1, QStringLiteral("Dveře"), 0)); // the next request clears the error
    EXPECT_EQ(ralvo->GetLastErrorText(), QString());
}

TEST_F(RalvoFixture, ClaimedCountsAreCappedWhateverComesFirst) {
    struct Case {
        const char* type;
        bool identified;
        int inputs, outputs;
    };
    // Each claimed count is capped at kMaxInputs or kMaxOutputs. A count that does not parse as a
    // number makes identification fail.
    const Case cases[] = {
        {"RALVO ETH 2000000000/2000000000; v0102.03.04; f97", true, kMaxInputs, kMaxOutputs},
        {"RALVO ETH 128/128; v0102.03.04; f97", true, 128, 127},    // output 128 would travel as output 0
        {"RALVO ETH 99999999999/4; v0102.03.04; f97", false, 0, 0}, // not a number: the model's error
    };
    Start();
    // The test uses 4096 bytes, all 0xFF.
    const QByteArray allOn(4096, '\xff'); // far more bits than any module has
    for (const auto& c : cases) {
        // The cap is checked both when an automatic message arrives first and when ordinary reads
        // come first.
        for (const bool autoFirst : {false, true}) {
            ralvo = New<TRalvo>(49);
            stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
            fixedAnswers = {QByteArray(c.type)};
            ASSERT_EQ(ralvo->Identify(), c.identified) << c.type;
            if (c.identified) {
                EXPECT_EQ(ralvo->InputCount(), c.inputs) << c.type;
                EXPECT_EQ(ralvo->OutputCount(), c.outputs) << c.type;
            }
            TRalvoIOArray states;
            if (autoFirst) {
                stack->ProcessReceived(BuildFrame(49, 0, 13, allOn));
            } else {
                // One answer for the input read and one for the output read.
                fixedAnswers = {allOn, allOn};
                ralvo->ReadInputs(states, true);
                ralvo->ReadOutputs(states, true);
            }
            fixedAnswers.clear();
            TRalvoIOArray stored;
            ralvo->GetInputStates(stored);
            EXPECT_LE(stored.size(), kMaxInputs) << c.type << autoFirst;
            ralvo->GetOutputStates(stored);
            EXPECT_LE(stored.size(), kMaxInputs) << c.type << autoFirst;
            if (c.identified && !autoFirst) {
                EXPECT_EQ(ralvo->GetOutputStates(stored), c.outputs) << c.type;
            }
        }
    }
}

// For each case, the responder refuses one instruction with ack 3 and passes every other one to
// the simulator. Instruction 0x00 is never sent, so in that case nothing fails.
TEST_F(RalvoFixture, RefreshAllExReportsAFailedPart) {
    struct Case {
        uint8_t failing; // the instruction the module refuses
        bool outputs, inputs, counterConfigs, counters;
    };
    const Case cases[] = {
        {0x30, false, true, true, true}, {0x31, true, false, true, true}, {0x6B, true, true, false, true},
        {0x60, true, true, true, false}, {0x00, true, true, true, true},
    };
    Start();
    for (const auto& c : cases) {
        // A responder installed for a later case replaces the one set in an earlier case.
        link->SetResponder([&](const QByteArray& w) {
            const TTesselFormat97 r = ParseFrame(w);
            return r.instruction == c.failing ? BuildFrame(r.address, r.signature, 3, {})
                                              : sim->HandleFrame(w);
        });
        // The flags start true, so each false result comes from RefreshAllEx itself.
        bool o = true, i = true, cc = true, cnt = true;
        // Only the refused part's flag turns false, and the other parts are still refreshed.
        EXPECT_EQ(ralvo->RefreshAllEx(o, i, cc, cnt), c.failing == 0) << int(c.failing);
        EXPECT_EQ(o, c.outputs) << int(c.failing);
        EXPECT_EQ(i, c.inputs) << int(c.failing);
        EXPECT_EQ(cc, c.counterConfigs) << int(c.failing);
        EXPECT_EQ(cnt, c.counters) << int(c.failing);
        // RefreshAll fails in the same cases as RefreshAllEx.
        EXPECT_EQ(ralvo->RefreshAll(true, true, true, true), c.failing == 0) << int(c.failing);
        bool none = false;
        EXPECT_TRUE(ralvo->RefreshAllEx(none, none, none, none)); // nothing asked, nothing failed
    }
}
} // namespace
