/*
 * Drives the Ralvo session end to end against a simulated module. TLoopbackInterface hands every
 * written frame to TSimModule and returns its reply, while TRecordingHost records each panel
 * callback the session makes. StartSim must run after the options are set, because it builds the
 * simulator from them and then wires the responder, host and error handler and shortens the answer
 * timeout. The tests then load through LoadWith on address 49 and check what reached the host,
 * which instructions were sent and which error messages come out.
 */
#include "support/LoopbackInterface.h"
#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_RalvoAgreg.h"
#include "u_SimModule.h"

#include <QMap>
#include <gtest/gtest.h>

namespace {
// Remembers what the session put into the window.
struct TRecordingHost : IRalvoPanelHost {
    // Call counters for the load bracket; a finished load leaves begin, end, finished and
    // infoHidden at 1 each.
    int begin = 0, end = 0, infoShown = 0, infoHidden = 0, finished = 0;
    QStringList infoTexts;
    // These stay at -1 until SetCount is called, so a test can tell a missing count from zero.
    int inputs = -1, outputs = -1;
    // Keyed by the index the session passes, which counts from zero: input 2 set on the simulator
    // lands at inStates key 1.
    QMap<int, QString> inNames, outNames;
    QMap<int, uint8_t> modes, counterModes;
    QMap<int, float> pulses;
    QMap<int, TRalvoThermostatSettings> thermostats;
    QMap<int, uint32_t> counters;
    QMap<int, bool> inStates, outStates;
    // Set when the session falls back to default names because the module does not supply them.
    bool inNamesUnsupported = false, outNamesUnsupported = false;

    void BeginLoad() override { ++begin; }
    void EndLoad() override { ++end; }
    void ShowInfo(const QString&, const QString& text) override {
        ++infoShown;
        infoTexts << text;
    }
    void SetInfoText(const QString& text) override { infoTexts << text; }
    void HideInfo() override { ++infoHidden; }
    void SetCount(int i, int o) override {
        inputs = i;
        outputs = o;
    }
    void SetOutputName(int i, const QString& n, bool, bool) override { outNames[i] = n; }
    void SetInputName(int i, const QString& n, bool, bool) override { inNames[i] = n; }
    void SetOutputMode(int i, uint8_t m) override { modes[i] = m; }
    void SetThermostat(int i, const TRalvoThermostatSettings& s) override { thermostats[i] = s; }
    void SetPulseTime(int i, float s) override { pulses[i] = s; }
    void SetCounterMode(int i, uint8_t m) override { counterModes[i] = m; }
    void SetCounter(int i, uint32_t v) override { counters[i] = v; }
    void SetInputState(int i, bool on) override { inStates[i] = on; }
    void SetOutputState(int i, bool on) override { outStates[i] = on; }
    void InputNamesNotSupported() override { inNamesUnsupported = true; }
    void OutputNamesNotSupported() override { outNamesUnsupported = true; }
    void FinishLoad() override { ++finished; }
    // Renders one decimal place and the degree suffix, so 23.4 becomes 23.4°C, the text that
    // TemperatureText is compared against.
    QString FormatTemperature(float c) override { return QString::number(double(c), 'f', 1) + QStringLiteral("°C"); }
};

// Each test gets a fresh simulator, loopback link, host and session; the instructions list and
// commErrors let tests check the traffic and the reported failures.
struct SessionFixture : ::testing::Test {
    TSimOptions options;
    std::unique_ptr<TSimModule> sim;
    TIntfPtr<TLoopbackInterface> link = New<TLoopbackInterface>();
    TRecordingHost host;
    TRalvoAgreg session;
    QList<uint8_t> instructions;
    // Counts calls of the session's comm error handler; panel actions report failures here instead
    // of throwing.
    int commErrors = 0;

    void OnCommError(TRalvoAgreg*) { ++commErrors; }

    void StartSim() {
        sim = std::make_unique<TSimModule>(options);
        link->SetResponder([this](const QByteArray& w) {
            // Offset 6 of a written frame is its instruction byte, recorded before the simulator
            // answers.
            instructions << uint8_t(w[6]);
            return sim->HandleFrame(w);
        });
        session.SetPanelHost(&host);
        session.SetOnCommError(TCommErrorHandler(this, &SessionFixture::OnCommError));
        // A short answer timeout keeps the silent-module cases quick; TearDown puts back 1000 so
        // later tests see the usual value.
        g_DefaultAnswerTimeout = 150;
    }
    void TearDown() override {
        session.TearDown();
        g_DefaultAnswerTimeout = 1000;
    }
    QString LoadError() {
        try {
            // Returns the thrown message, or an empty string when LoadWith returned without
            // throwing, whatever it returned.
            session.LoadWith(ICommunicationInterfacePtr(link.get()), 49);
        } catch (const ERalvoError& e) {
            return e.Message();
        }
        return {};
    }
};

TEST_F(SessionFixture, LoadsTheModuleIntoThePanels) {
    StartSim();
    ASSERT_TRUE(session.LoadWith(ICommunicationInterfacePtr(link.get()), 49));
    EXPECT_EQ(host.inputs, 8);
    EXPECT_EQ(host.outputs, 8);
    EXPECT_EQ(host.outNames.size(), 8);
    EXPECT_EQ(host.inNames.size(), 8);
    EXPECT_EQ(host.modes.size(), 8);
    EXPECT_EQ(host.pulses.size(), 8);
    EXPECT_FALSE(host.thermostats.isEmpty());
    EXPECT_EQ(host.counterModes.size(), 8);
    EXPECT_EQ(host.counters.size(), 8);
    EXPECT_EQ(session.SerialNumber(), QStringLiteral("258"));
    EXPECT_EQ(session.Features(), 0xFF);
    // Exactly one begin, end, finish and hide: the window is bracketed once per load.
    EXPECT_EQ(host.finished, 1);
    EXPECT_EQ(host.begin, 1);
    EXPECT_EQ(host.end, 1);
    EXPECT_EQ(host.infoHidden, 1);
    // Progress texts count from 1, while host indices count from 0.
    EXPECT_TRUE(host.infoTexts.contains(QStringLiteral("Načítání informací o výstupu #8")));
    EXPECT_TRUE(host.infoTexts.contains(QStringLiteral("Načítání informací o vstupu #1")));

    sim->SetInput(2, true);
    sim->SetTemperature(23.4);
    ASSERT_TRUE(session.Refresh());
    EXPECT_TRUE(host.inStates.value(1));
    EXPECT_EQ(host.outStates.size(), 8);
    EXPECT_EQ(session.TemperatureText(), QStringLiteral("23.4°C"));

    // PanelAction numbers outputs from 1, so output 3 is host index 2; the second argument picks
    // the action and the third the phase.
    session.PanelAction(3, 0, 0); // On
    EXPECT_TRUE(sim->Output(3));
    EXPECT_TRUE(host.outStates.value(2));
    session.PanelAction(3, 1, 1); // phase 1: nothing is sent
    EXPECT_TRUE(sim->Output(3));
    session.PanelAction(3, 1, 0);
    EXPECT_FALSE(sim->Output(3));
    EXPECT_FALSE(host.outStates.value(2));
    EXPECT_EQ(commErrors, 0);
}

TEST_F(SessionFixture, ModulesWithoutFeaturesAreNotAskedAgain) {
    // With these off, the simulator refuses names, counters and the thermometer, so the session
    // must drop those features and stop asking for them.
    options.names = false;
    options.counters = false;
    options.thermometer = false;
    StartSim();
    ASSERT_TRUE(session.LoadWith(ICommunicationInterfacePtr(link.get()), 49));
    EXPECT_EQ(host.outNames.value(0), QStringLiteral("Output 1"));
    EXPECT_EQ(host.inNames.value(7), QStringLiteral("Intput 8"));
    EXPECT_TRUE(host.inNamesUnsupported);
    EXPECT_TRUE(host.outNamesUnsupported);
    EXPECT_EQ(instructions.count(0x3A), 1); // one output name request, then defaults
    EXPECT_EQ(instructions.count(0x3B), 1);
    EXPECT_FALSE(session.Features() & TRalvoAgreg::ffCounters);
    EXPECT_FALSE(session.Features() & TRalvoAgreg::ffOutputNames);

    instructions.clear();
    ASSERT_TRUE(session.Refresh());
    ASSERT_TRUE(session.Refresh());
    EXPECT_EQ(instructions.count(0x60), 0);
    EXPECT_EQ(instructions.count(0x51), 1); // the first acknowledge 2 switches the thermometer off
    // The session shows "!" once the thermometer has been switched off.
    EXPECT_EQ(session.TemperatureText(), QStringLiteral("!"));
}

TEST_F(SessionFixture, LoadErrors) {
    StartSim();
    // A silent simulator makes the open link time out, so the timeout detail follows the general
    // message.
    sim->SetSilent(true);
    link->Open();
    EXPECT_EQ(LoadError(), QStringLiteral("Nelze zjískat informace o Ralvu.\r\nZařízení neodpovídá (Timeout)."));
    EXPECT_EQ(host.end, 1); // restored also on errors
    EXPECT_EQ(host.infoHidden, 1);

    auto closed = New<TLoopbackInterface>();
    // A transport whose Open always fails gives the connection error before any request is made.
    struct NeverOpens : TLoopbackInterface {
        bool Open() override { return false; }
    };
    auto never = New<NeverOpens>();
    try {
        session.LoadWith(ICommunicationInterfacePtr(never.get()), 49);
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Nelze se připojit k zařízení."));
    }

    sim->SetSilent(false);
    // Without a host the load is refused with its own message, even though the simulator answers
    // again.
    session.SetPanelHost(nullptr);
    try {
        session.LoadWith(ICommunicationInterfacePtr(link.get()), 49);
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Panel not created."));
    }

    try {
        // Load builds its interface from the connection string; an unknown provider fails in the
        // factory, and that text is appended after the session's message.
        session.Load(QStringLiteral("provider=nothing"), 49);
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Chyba při inicializaci komunikačního rozhraní.\r\nInknown provider NOTHING."));
    }
}

TEST_F(SessionFixture, AModuleClaimingHugeCountsLoadsCapped) {
    options.typeText =
        QStringLiteral("RALVO ETH 200/200; v0102.03.04; f97; t1"); // the simulator has 127 of each
    StartSim();
    // This responder replaces the one StartSim set: only the 0xF3 answer is forged with absurd
    // counts, and every other request still reaches the simulator.
    link->SetResponder([this](const QByteArray& w) {
        const TTesselFormat97 r = ParseFrame(w);
        instructions << r.instruction;
        if (r.instruction == 0xF3)
            return BuildFrame(r.address, r.signature, 0,
                              "RALVO ETH 2000000000/2000000000; v0102.03.04; f97; t1");
        return sim->HandleFrame(w);
    });
    link->Open();
    ASSERT_TRUE(session.LoadWith(ICommunicationInterfacePtr(link.get()), 49));
    // The counts are clamped to kMaxInputs and kMaxOutputs, and the name requests, refresh and
    // output state array that follow all use the clamped size.
    EXPECT_EQ(host.inputs, kMaxInputs);
    EXPECT_EQ(host.outputs, kMaxOutputs);
    EXPECT_EQ(instructions.count(0x3A), kMaxOutputs); // one name request per output shown, no more
    EXPECT_TRUE(session.Refresh());
    TRalvoIOArray states;
    session.Device()->GetOutputStates(states);
    EXPECT_EQ(states.size(), kMaxOutputs);
}

TEST_F(SessionFixture, NotARalvo) {
    // Only the type prefix differs, so the session rejects the module with the general message and
    // no detail line.
    options.typeText = QStringLiteral("OTHER 4/4; v0102.03.04; f97");
    StartSim();
    link->Open();
    EXPECT_EQ(LoadError(), QStringLiteral("Nelze zjískat informace o Ralvu."));
}

TEST_F(SessionFixture, ActionsThatFailReportTheError) {
    StartSim();
    ASSERT_TRUE(session.LoadWith(ICommunicationInterfacePtr(link.get()), 49));
    sim->SetSilent(true);
    // With the simulator silent, a failing action goes to the error handler once instead of
    // throwing, Refresh returns false, and RaiseCommError throws ERalvoError.
    session.PanelAction(1, 2, 0);
    EXPECT_EQ(commErrors, 1);
    EXPECT_FALSE(session.Refresh());
    EXPECT_THROW(session.RaiseCommError(QStringLiteral("x")), ERalvoError);
    session.TearDown();
    EXPECT_FALSE(session.IsConnected());
    EXPECT_FALSE(link->GetActive()); // the session closes its link
}
} // namespace
