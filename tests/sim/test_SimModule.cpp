// The simulated module's answers, request by request, through HandleFrame.
#include "sim_test_util.h"
#include "u_SimModule.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

// Tests build each request with BuildFrame, pass it to TSimModule::HandleFrame, and then validate
// any answer and parse it into a TAnswer holding its address, signature, acknowledge byte and
// data. The table cases in RunCases use a fresh module for each case, so no case sees another's
// writes, while WritesAreReadBack pairs each write with the read that should show it. Timed
// behaviour is tested by sleeping until MsUntilNextEvent and calling Tick, and setters such as
// SetInput, SetTemperature and SetCounter drive what the module reacts to. Going by the cases, ack
// 0 means done, 3 means bad parameters and 2 means an instruction the module does not have.
struct TAnswer {
    bool present = false;
    uint8_t address = 0;
    uint8_t signature = 0;
    uint8_t ack = 0;
    QByteArray data;
};

// By default the request goes to address 49 with signature 7; present stays false when there is no
// answer, and an answer counts as valid when ValidateFrame returns 0.
TAnswer Ask(TSimModule& m, uint8_t instruction, const QByteArray& data = {}, uint8_t address = 49,
            uint8_t signature = 7) {
    TAnswer a;
    const QByteArray out = m.HandleFrame(BuildFrame(address, signature, instruction, data));
    if (out.isEmpty()) return a;
    EXPECT_EQ(ValidateFrame(out), 0) << out.toHex(' ').constData();
    const TTesselFormat97 f = ParseFrame(out);
    a.present = true;
    a.address = f.address;
    a.signature = f.signature;
    a.ack = f.instruction;
    a.data = f.data;
    return a;
}

// Pads with zero bytes to size: "0Tlacitko" (9 bytes) gets 12 zeros to reach 21.
QByteArray Padded(const QByteArray& text, int size) {
    return text + QByteArray(size - text.size(), '\0');
}

// Sleeps until the module's next timed event is due, then lets it act.
void WaitForNextEvent(TSimModule& m) {
    // -1 means nothing is scheduled, which fails here; the extra 20 ms makes sure the event is due
    // when Tick runs.
    const int ms = m.MsUntilNextEvent();
    ASSERT_GE(ms, 0);
    ASSERT_LE(ms, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms + 20));
    m.Tick();
}

struct TCase {
    const char* name;
    uint8_t instruction;
    QByteArray request;
    uint8_t ack;
    QByteArray answer;
};

void RunCases(const TSimOptions& options, const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSimModule m(options);
        const TAnswer a = Ask(m, c.instruction, c.request);
        ASSERT_TRUE(a.present);
        EXPECT_EQ(a.ack, c.ack);
        EXPECT_EQ(a.data.toHex(' '), c.answer.toHex(' '));
    }
}

} // namespace

TEST(SimModule, AnswersEachInstructionOfTheDefaultModule) {
    // Two bytes per output for eight outputs; output 1 reads 02 02.
    const QByteArray allPulses = Hex("02 02 00 01 03 06 00 01 00 01 00 01 00 01 00 01");
    const QByteArray noThermostat = Hex("00 00 00 00 00 00 00");
    QByteArray allThermostats;
    // Each thermostat entry is its number followed by seven bytes, and only thermostat 2 is
    // configured, to match output 2's mode A0.
    for (int i = 1; i <= 8; ++i)
        allThermostats += char(i) + (i == 2 ? Hex("80 00 DC 00 C8 00 01") : noThermostat);
    RunCases({}, {
                     {"type", 0xF3, {}, 0, "RALVO ETH 8/8; v0102.03.04; f97; t1"},
                     {"address and speed", 0xF0, {}, 0, Hex("31 06")},
                     {"0xE0 without unlock", 0xE0, Hex("05 06"), 3, {}},
                     {"user data", 0xF2, {}, 0, Hex("00") + "Ralvo sim" + Hex("00")},
                     {"option byte", 0xF1, {}, 0, Hex("00")},
                     {"flag byte", 0xFE, {}, 0, Hex("00")},
                     {"0xE3", 0xE3, {}, 0, {}},
                     {"manufacturing data", 0xFA, {}, 0, Hex("00 0F 01 02 00 00 00 2A")},
                     {"inputs", 0x31, {}, 0, Hex("00")},
                     {"outputs", 0x30, {}, 0, Hex("00")},
                     {"switch", 0x20, Hex("83 01"), 0, {}},
                     {"switch output 9 of 8", 0x20, Hex("83 89"), 3, {}},
                     {"switch nothing", 0x20, {}, 3, {}},
                     {"timed switch without time", 0x23, Hex("81"), 3, {}},
                     {"pulse", 0x25, Hex("01"), 0, {}},
                     {"pulse output 0", 0x25, Hex("00"), 3, {}},
                     {"all counters", 0x60, Hex("00"), 0, Hex("20") + QByteArray(32, '\0')},
                     {"counter 3", 0x60, Hex("03"), 0, Hex("20 00 00 00 00")},
                     {"counter 9 of 8", 0x60, Hex("09"), 3, {}},
                     {"all counter modes", 0x6B, Hex("00"), 0, Hex("81 82 83 84 85 86 87 88")},
                     {"counter mode 3", 0x6B, Hex("03"), 0, Hex("83")},
                     {"set counter mode 0", 0x6A, Hex("40"), 3, {}},
                     {"automatic sending", 0x11, {}, 0, Hex("00")},
                     {"temperature", 0x51, Hex("01"), 0, Hex("01 00 D7")},
                     {"temperature sensor 2", 0x51, Hex("02"), 3, {}},
                     {"input name", 0x3B, Hex("01"), 0, Padded("0Tlacitko", 21)},
                     {"input name 2", 0x3B, Hex("02"), 0, Padded("0Vstup 2", 21)},
                     {"output name", 0x3A, Hex("01"), 0, Padded("0Zvonek", 21)},
                     {"output name 0", 0x3A, Hex("00"), 3, {}},
                     {"short name record", 0x2A, Hex("01") + "0Pokus", 3, {}},
                     {"all output modes", 0x38, Hex("00"), 0, Hex("02 A0 03 00 00 00 00 00")},
                     {"output mode 3", 0x38, Hex("03"), 0, Hex("03")},
                     {"all pulses", 0x36, Hex("00"), 0, allPulses},
                     {"pulse 1", 0x36, Hex("01"), 0, Hex("02 02")},
                     {"pulse code 4", 0x26, Hex("01 04 02"), 3, {}},
                     {"all thermostats", 0x1B, Hex("00"), 0, allThermostats},
                     {"thermostat 2", 0x1B, Hex("02"), 0, Hex("02 80 00 DC 00 C8 00 01")},
                     {"thermostat 9 of 8", 0x1B, Hex("09"), 3, {}},
                     {"short thermostat record", 0x1A, Hex("02 02 80 00 DC 00 C8 00"), 3, {}},
                     {"unknown instruction", 0x99, Hex("01 02"), 2, {}},
                 });
}

TEST(SimModule, OptionsChangeTheInstructionSet) {
    TSimOptions plain;
    plain.names = false;
    plain.counters = false;
    plain.thermometer = false;
    RunCases(plain, {
                        {"input name", 0x3B, Hex("01"), 2, {}},
                        {"write output name", 0x2A, Hex("01") + Padded("0X", 21), 2, {}},
                        {"counters", 0x60, Hex("00"), 2, {}},
                        {"counter modes", 0x6B, Hex("00"), 2, {}},
                        {"set counter mode", 0x6A, Hex("81"), 2, {}},
                        {"temperature", 0x51, Hex("01"), 2, {}},
                        {"thermostats", 0x1B, Hex("00"), 2, {}},
                        {"no thermostat output", 0x38, Hex("00"), 0, Hex("02 00 03 00 00 00 00 00")},
                    });

    TSimOptions legacy;
    legacy.legacy = true;
    // Counter modes are each a mode in the top two bits and a counter number in the low six: 0x81
    // is counter 1 in mode 2, and 0x40 names counter 0, which is refused.
    legacy.inputs = 4; // an old module is always 8/8
    RunCases(legacy, {
                         {"type", 0xF3, {}, 0, "Ralvo; v0094.01; x"},
                         {"counters", 0x60, Hex("00"), 2, {}},
                         {"outputs", 0x38, Hex("00"), 0, Hex("02 A0 03 00 00 00 00 00")},
                     });

    TSimOptions small;
    small.inputs = 12;
    small.outputs = 2;
    RunCases(small, {
                        {"type follows the counts", 0xF3, {}, 0, "RALVO ETH 12/2; v0102.03.04; f97; t1"},
                        {"inputs in two bytes", 0x31, {}, 0, Hex("00 00")},
                        {"output modes", 0x38, Hex("00"), 0, Hex("02 A0")},
                        {"switch output 3 of 2", 0x20, Hex("83"), 3, {}},
                    });

    TSimOptions typed;
    typed.typeText = "RALVO USB 16/4; v0001.02.03; f97";
    // The output count is taken from the type text: 16/4 gives four output modes.
    RunCases(typed, {{"counts from the type", 0x38, Hex("00"), 0, Hex("02 A0 03 00")}});
}

TEST(SimModule, WritesAreReadBack) {
    struct TWrite {
        const char* name;
        uint8_t write;
        QByteArray writeData;
        uint8_t read;
        QByteArray readData;
        QByteArray expected;
    };
    const QByteArray record = Padded("1Cerpadlo", 21);
    // In the switch case, outputs 1 and 5 are turned on, so the output byte reads bits 0 and 4,
    // 0x11.
    const std::vector<TWrite> cases = {
        {"option byte", 0xE1, Hex("05"), 0xF1, {}, Hex("05")},
        {"flag byte", 0xEE, Hex("01"), 0xFE, {}, Hex("01")},
        {"short user data", 0xE2, Hex("00 41 42 00"), 0xF2, {}, Hex("00 41 42 00")},
        {"full user data", 0xE2, Hex("00") + "0123456789ABCDEF", 0xF2, {}, Hex("00") + "0123456789ABCDEF"},
        {"input name", 0x2B, Hex("03") + record, 0x3B, Hex("03"), record},
        {"output name", 0x2A, Hex("08") + record, 0x3A, Hex("08"), record},
        {"pulse setting", 0x26, Hex("04 03 0A"), 0x36, Hex("04"), Hex("03 0A")},
        {"pulse code is the output mode", 0x26, Hex("04 02 0A"), 0x38, Hex("04"), Hex("02")},
        {"thermostat", 0x1A, Hex("03 03 B5 00 FA FF 9C 04 02"), 0x1B, Hex("03"),
         Hex("03 B5 00 FA FF 9C 04 02")},
        {"thermostat is the output mode", 0x1A, Hex("03 03 B5 00 FA FF 9C 04 02"), 0x38, Hex("03"),
         Hex("A3")},
        {"thermostat off", 0x1A, Hex("02 02 00 00 DC 00 C8 00 01"), 0x38, Hex("02"), Hex("00")},
        {"counter mode", 0x6A, Hex("42"), 0x6B, Hex("02"), Hex("42")},
        {"automatic sending", 0x10, Hex("01"), 0x11, {}, Hex("61")},
        {"switch", 0x20, Hex("81 85 03"), 0x30, {}, Hex("11")},
    };
    for (const TWrite& c : cases) {
        SCOPED_TRACE(c.name);
        TSimModule m;
        const TAnswer w = Ask(m, c.write, c.writeData);
        ASSERT_TRUE(w.present);
        EXPECT_EQ(w.ack, 0);
        EXPECT_TRUE(w.data.isEmpty());
        const TAnswer r = Ask(m, c.read, c.readData);
        EXPECT_EQ(r.ack, 0);
        EXPECT_EQ(r.data.toHex(' '), c.expected.toHex(' '));
    }
}

// The universal address 254 is answered from the module's own address 49, and the request's
// signature is echoed.
TEST(SimModule, AnswersAtItsAddressAndTheUniversalOne) {
    TSimModule m;
    const TAnswer universal = Ask(m, 0xF0, {}, 254, 0x42);
    ASSERT_TRUE(universal.present);
    EXPECT_EQ(universal.address, 49);
    EXPECT_EQ(universal.signature, 0x42);

    const int before = m.RequestCount();
    // A frame for another address is not answered and is not counted as a request.
    EXPECT_FALSE(Ask(m, 0xF3, {}, 50).present);
    EXPECT_EQ(m.RequestCount(), before);

    // 255 reaches every module and none answers.
    EXPECT_FALSE(Ask(m, 0x20, Hex("81"), 255).present);
    EXPECT_TRUE(m.Output(1));
    EXPECT_EQ(m.LastInstruction(), 0x20);
    EXPECT_EQ(m.LastRequestData(), Hex("81"));

    QByteArray broken = BuildFrame(49, 1, 0xF3, {});
    // Byte 7 of a frame with no data is the checksum, so flipping one of its bits makes the frame
    // invalid.
    broken[7] = char(broken[7] ^ 1);
    EXPECT_TRUE(m.HandleFrame(broken).isEmpty());
    EXPECT_TRUE(m.HandleFrame(QByteArray("*a")).isEmpty());
}

TEST(SimModule, ChangesAddressAndSpeedOnlyRightAfterUnlock) {
    TSimModule m;
    EXPECT_EQ(Ask(m, 0xE4).ack, 0);
    EXPECT_EQ(Ask(m, 0xF3).ack, 0); // any other request locks again
    EXPECT_EQ(Ask(m, 0xE0, Hex("05 07")).ack, 3);

    EXPECT_EQ(Ask(m, 0xE4).ack, 0);
    // Each rejected 0xE0 uses up the unlock, so 0xE4 is sent again before the next try.
    EXPECT_EQ(Ask(m, 0xE0, Hex("FE 07")).ack, 3); // the universal address is no bus address
    EXPECT_EQ(Ask(m, 0xE4).ack, 0);
    EXPECT_EQ(Ask(m, 0xE0, Hex("05 0C")).ack, 3); // no speed code 12

    EXPECT_EQ(Ask(m, 0xE4).ack, 0);
    const TAnswer changed = Ask(m, 0xE0, Hex("05 07"));
    EXPECT_EQ(changed.ack, 0);
    EXPECT_EQ(changed.address, 49); // still from the old address, so the request's sender accepts it
    // After the change, address 49 is no longer answered.
    EXPECT_FALSE(Ask(m, 0xF0).present);
    const TAnswer now = Ask(m, 0xF0, {}, 5);
    EXPECT_EQ(now.address, 5);
    EXPECT_EQ(now.data, Hex("05 07"));
}

TEST(SimModule, SetsAddressByManufacturingData) {
    TSimModule m;
    // The first four bytes must match the module's manufacturing data (00 0F 01 02), and a fifth
    // byte, if present, is the new address; FF is refused, and so is a serial of three bytes.
    EXPECT_FALSE(Ask(m, 0xEB, Hex("00 0F 01 03 0A"), 254).present) << "another module's serial";
    EXPECT_EQ(Ask(m, 0xEB, Hex("00 0F 01 02"), 254).ack, 0) << "selects without moving";
    EXPECT_EQ(m.Address(), 49);
    EXPECT_EQ(Ask(m, 0xEB, Hex("00 0F 01 02 FF"), 254).ack, 3);
    EXPECT_EQ(Ask(m, 0xEB, Hex("00 0F 01"), 254).ack, 3);
    const TAnswer moved = Ask(m, 0xEB, Hex("00 0F 01 02 0A"), 254);
    EXPECT_EQ(moved.ack, 0);
    EXPECT_EQ(m.Address(), 10);
    EXPECT_TRUE(Ask(m, 0xF3, {}, 10).present);
}

TEST(SimModule, CountersFollowTheirEdgeMode) {
    struct TEdge {
        const char* name;
        uint8_t mode;
        uint32_t expected; // after off→on→off→on
    };
    for (const TEdge& c : {TEdge{"none", 0, 0}, {"falling", 1, 1}, {"rising", 2, 2}, {"both", 3, 3}}) {
        SCOPED_TRACE(c.name);
        TSimModule m;
        // Mode in the top two bits and counter 5 in the low six: mode 2 gives 0x85.
        ASSERT_EQ(Ask(m, 0x6A, QByteArray(1, char((c.mode << 6) | 5))).ack, 0);
        // Off to on to off to on gives two rising edges and one falling edge, so "both" counts 3.
        for (bool on : {true, false, true})
            m.SetInput(5, on);
        EXPECT_EQ(m.Counter(5), c.expected);
        EXPECT_EQ(m.Counter(4), 0u);
    }

    TSimModule m;
    m.SetCounter(2, 0x01020304);
    // The high bit in 0x82 asks to read counter 2 and then clear it, so the second read shows
    // zero; the value comes back high byte first.
    EXPECT_EQ(Ask(m, 0x60, Hex("82")).data, Hex("20 01 02 03 04")); // read and clear
    EXPECT_EQ(Ask(m, 0x60, Hex("02")).data, Hex("20 00 00 00 00"));
}

TEST(SimModule, SendsAutomaticMessagesOnInputChangeWhenEnabled) {
    TSimOptions o;
    o.inputs = 10;
    TSimModule m(o);
    QByteArray heard;
    const int id = m.AddAutoListener([&](const QByteArray& f) { heard += f; });
    m.SetInput(1, true);
    // With automatic sending off, an input change queues no message.
    EXPECT_TRUE(m.TakeAutoMessages().isEmpty());

    ASSERT_EQ(Ask(m, 0x10, Hex("01")).ack, 0);
    m.SetInput(9, true);
    m.SetInput(9, true); // no change, no message
    // Sent from address 49 with signature 0 and instruction 13, the data is the ten inputs in two
    // bytes: input 1, still on from before, and input 9 each set bit 0 of their byte, giving 01
    // 01.
    const QByteArray expected = BuildFrame(49, 0, 13, Hex("01 01"));
    EXPECT_EQ(m.TakeAutoMessages(), expected);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(Ask(m, 0x31).data, Hex("01 01"));

    m.RemoveAutoListener(id);
    m.SetInput(1, false);
    // A removed listener is no longer called, but the message is still queued for
    // TakeAutoMessages.
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(m.TakeAutoMessages(), BuildFrame(49, 0, 13, Hex("01 00")));
}

TEST(SimModule, TimedSwitchRevertsAfterItsTime) {
    TSimModule m;
    EXPECT_EQ(m.MsUntilNextEvent(), -1);
    ASSERT_EQ(Ask(m, 0x23, Hex("82 01")).ack, 0);
    EXPECT_TRUE(m.Output(2));
    // 0x23 with 0x82 turns output 2 on for a time, and the revert is due more than 500 ms later.
    EXPECT_GT(m.MsUntilNextEvent(), 500);
    WaitForNextEvent(m);
    EXPECT_FALSE(m.Output(2));

    // A timed switch-off of an output that is on brings it back on.
    ASSERT_EQ(Ask(m, 0x20, Hex("84")).ack, 0);
    ASSERT_EQ(Ask(m, 0x23, Hex("04 01")).ack, 0);
    EXPECT_EQ(Ask(m, 0x30).data, Hex("00"));
    WaitForNextEvent(m);
    // Output 4 is bit 3, so the output byte reads 08 once it has come back on.
    EXPECT_EQ(Ask(m, 0x30).data, Hex("08"));
}

TEST(SimModule, PulsesFollowTheOutputsPulseSetting) {
    TSimModule m;
    ASSERT_EQ(Ask(m, 0x26, Hex("01 02 01")).ack, 0); // positive, 0.5 s
    ASSERT_EQ(Ask(m, 0x26, Hex("03 03 01")).ack, 0); // negative, 0.5 s
    ASSERT_EQ(Ask(m, 0x20, Hex("83")).ack, 0);
    ASSERT_EQ(Ask(m, 0x25, Hex("01")).ack, 0);
    ASSERT_EQ(Ask(m, 0x25, Hex("03")).ack, 0);
    EXPECT_TRUE(m.Output(1));
    // Output 3 was switched on first, so its negative pulse turns it off and the next event turns
    // it back on, while output 1's positive pulse ends off.
    EXPECT_FALSE(m.Output(3));
    EXPECT_LE(m.MsUntilNextEvent(), 500);
    WaitForNextEvent(m);
    EXPECT_FALSE(m.Output(1));
    EXPECT_TRUE(m.Output(3));
}

TEST(SimModule, ToggledInputsCountAndReport) {
    TSimOptions o;
    o.toggleInputsMs = 100;
    TSimModule m(o);
    ASSERT_EQ(Ask(m, 0x10, Hex("01")).ack, 0);
    // With a 100 ms toggle period, input 1 turns on; the default counter mode counts that rising
    // edge, and automatic sending reports it.
    WaitForNextEvent(m);
    EXPECT_TRUE(m.Input(1));
    EXPECT_EQ(m.Counter(1), 1u);
    EXPECT_TRUE(m.TakeAutoMessages().startsWith(BuildFrame(49, 0, 13, Hex("01"))));
}

TEST(SimModule, ThermostatSwitchesWithTheTemperature) {
    TSimModule m; // output 2 switches on above 22.0 °C and off below 20.0 °C
    m.SetTemperature(22.5);
    EXPECT_TRUE(m.Output(2));
    // The temperature is signed tenths of a degree, high byte first: 22.5 gives 0x00E1 = 225 and
    // -0.5 gives 0xFFFB = -5.
    EXPECT_EQ(Ask(m, 0x51, Hex("01")).data, Hex("01 00 E1"));
    m.SetTemperature(21.0);
    // 21.0 lies between the two thresholds, so the output keeps its last state and stays on.
    EXPECT_TRUE(m.Output(2));
    m.SetTemperature(-0.5);
    EXPECT_FALSE(m.Output(2));
    EXPECT_EQ(Ask(m, 0x51, Hex("01")).data, Hex("01 FF FB"));
}

TEST(SimModule, SilenceAndDropsLeaveRequestsUnanswered) {
    TSimModule m;
    m.SetSilent(true);
    EXPECT_FALSE(Ask(m, 0x20, Hex("81")).present);
    EXPECT_FALSE(m.Output(1)) << "a silent module does nothing";
    EXPECT_EQ(m.RequestCount(), 1);
    m.SetSilent(false);
    EXPECT_TRUE(Ask(m, 0xF3).present);

    TSimOptions o;
    o.dropRate = 0.5;
    TSimModule lossy(o);
    int answered = 0;
    // With a drop rate of 0.5, the wide 40–160 bounds allow for chance, yet every request is still
    // counted.
    for (int i = 0; i < 200; ++i)
        answered += Ask(lossy, 0xF3).present;
    EXPECT_GT(answered, 40);
    EXPECT_LT(answered, 160);
    EXPECT_EQ(lossy.RequestCount(), 200);
}

// Noise surrounds the answer but the first frame start on the line is the
// intact answer, and every junk frame fails validation.
TEST(SimModule, NoiseKeepsTheAnswerIntactAndFirst) {
    TSimOptions o;
    o.noise = true;
    TSimModule noisy(o);
    TSimModule clean;
    int withNoise = 0;
    for (int i = 0; i < 300; ++i) {
        const uint8_t sig = uint8_t(i);
        // Three instructions are taken in turn, so answers of different lengths get noise.
        const uint8_t instruction = (i % 3 == 0) ? 0xF3 : (i % 3 == 1 ? 0x38 : 0x1B);
        const QByteArray request =
            BuildFrame(49, sig, instruction, instruction == 0xF3 ? QByteArray() : Hex("00"));
        const QByteArray out = noisy.HandleFrame(request);
        const QByteArray answer = clean.HandleFrame(request);
        withNoise += out.size() > answer.size();
        // Starting from the first "*a" on the line, the first frame taken must equal a clean
        // module's answer to the same request.
        QByteArray rest = out.mid(out.indexOf("*a"));
        ASSERT_EQ(ExtractFrame(rest, true), answer);
        QByteArray line = out;
        // TakeFrames keeps only valid frames, so exactly one comes out of the noise.
        const QList<QByteArray> frames = TakeFrames(line);
        ASSERT_EQ(frames.size(), 1);
    }
    EXPECT_GT(withNoise, 200);
}

TEST(SimModule, SurvivesRandomRequests) {
    // A fixed seed makes the 20000 random requests the same on every run; each sends up to 39
    // random data bytes to 49 or 254, and any answer must be a valid frame.
    std::mt19937 rng(7);
    TSimModule m;
    for (int i = 0; i < 20000; ++i) {
        QByteArray data(int(rng() % 40), '\0');
        for (char& c : data)
            c = char(rng());
        const uint8_t instruction = uint8_t(rng());
        const QByteArray out = m.HandleFrame(BuildFrame(rng() % 2 ? 49 : 254, uint8_t(i), instruction, data));
        if (!out.isEmpty()) {
            ASSERT_EQ(ValidateFrame(out), 0);
        }
        if (m.Address() != 49) { // an address change by chance: move back
            // An unlock followed by 0xE0 31 06 restores address 0x31 = 49 with speed code 06, the
            // values 0xF0 reports by default.
            ASSERT_EQ(Ask(m, 0xE4, {}, m.Address()).ack, 0);
            ASSERT_EQ(Ask(m, 0xE0, Hex("31 06"), m.Address()).ack, 0);
        }
    }
    EXPECT_TRUE(Ask(m, 0xF3).present);
}
