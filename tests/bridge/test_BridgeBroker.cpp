// ralvo-bridge against a real broker and simulated modules on loopback.
#include "bridge_test_util.h"
#include "u_Profiles.h"
#include "u_SimTcpServer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <gtest/gtest.h>

using namespace bridgetest;

namespace {

// Builds the connection spec that the bridge takes after "name=": a TCP connection to the loopback
// server at port, and the module address given as RAddr.
QString ConnSpec(uint16_t port, int address) {
    return QStringLiteral("CONN:provider=TCP;host=127.0.0.1;port=%1;RAddr=%2").arg(port).arg(address);
}

class BridgeBroker : public ::testing::Test {
protected:
    void SetUp() override {
        // Without mosquitto the test is skipped instead of failing.
        if (MosquittoPath().isEmpty()) GTEST_SKIP() << "mosquitto is not installed (scripts/deps --test)";
        ASSERT_TRUE(broker_.Start());
        // The subscriber is created only after Start has confirmed the port is listening, so its
        // first connect normally succeeds.
        sub_ = std::make_unique<TSubscriber>(broker_.Port());
    }
    void TearDown() override {
        // Teardown runs in reverse order of creation: the bridge ends first, and the subscriber
        // disconnects while the broker is still up.
        bridge_.Kill();
        sub_.reset();
        broker_.Stop();
    }

    // A module served on its own TCP port.
    struct TServed {
        // Keeps the module object across server restarts, so its inputs and outputs survive while
        // it is unreachable.
        TSimModule module;
        std::unique_ptr<TSimTcpServer> server;
        uint16_t port = 0;
        explicit TServed(const TSimOptions& o = {}) : module(o) { Serve(0); }
        // Replaces any earlier server; passing the old port brings the module back where the
        // bridge's connection spec points.
        bool Serve(uint16_t at) {
            server = std::make_unique<TSimTcpServer>(module, TSimEndpoint{QStringLiteral("127.0.0.1"), at});
            if (!server->Start()) return false;
            port = server->Endpoint().port;
            return true;
        }
    };

    void StartBridge(const QStringList& modulesAndOptions) {
        // The prefix "t" is why every state topic in these tests starts with t/; the arguments for
        // modules and options are appended after these fixed ones.
        QStringList args{QStringLiteral("--broker"),   QStringLiteral("127.0.0.1:%1").arg(broker_.Port()),
                         QStringLiteral("--prefix"),   QStringLiteral("t"),
                         QStringLiteral("--interval"), QStringLiteral("200")};
        ASSERT_TRUE(bridge_.Start(args + modulesAndOptions));
    }

    TBroker broker_;
    std::unique_ptr<TSubscriber> sub_;
    TBridgeProcess bridge_;
};

} // namespace

TEST_F(BridgeBroker, PublishesStatesAndDiscoveryAndCarriesOutCommands) {
    TServed m;
    m.module.SetInput(2, true);
    m.module.SetCounter(1, 7);
    m.module.SetTemperature(21.46);
    StartBridge({QStringLiteral("kotel=") + ConnSpec(m.port, 49)});

    EXPECT_TRUE(sub_->WaitFor("t/bridge/state", "online"));
    EXPECT_TRUE(sub_->WaitFor("t/kotel/availability", "online"));
    EXPECT_TRUE(sub_->WaitFor("t/kotel/input/1", "OFF"));
    EXPECT_TRUE(sub_->WaitFor("t/kotel/input/2", "ON"));
    EXPECT_TRUE(sub_->WaitFor("t/kotel/output/8", "OFF"));
    EXPECT_TRUE(sub_->WaitFor("t/kotel/counter/1", "7"));
    // The module was set to 21.46, and the test expects it published with one decimal as 21.5.
    EXPECT_TRUE(sub_->WaitFor("t/kotel/temperature", "21.5"));
    // The info document carries the address from the connection spec and has eight entries in its
    // inputs array.
    const QJsonObject info = QJsonDocument::fromJson(sub_->WaitAny("t/kotel/info")).object();
    EXPECT_EQ(info[QStringLiteral("type")].toString(), m.module.Options().typeText);
    EXPECT_EQ(info[QStringLiteral("serial")].toString(), QStringLiteral("258"));
    EXPECT_EQ(info[QStringLiteral("address")].toInt(), 49);
    EXPECT_EQ(info[QStringLiteral("inputs")].toArray().size(), 8);
    const QJsonObject sw =
        QJsonDocument::fromJson(sub_->WaitAny("homeassistant/switch/ralvo_kotel/output_3/config")).object();
    EXPECT_EQ(sw[QStringLiteral("command_topic")].toString(), QStringLiteral("t/kotel/output/3/set"));
    EXPECT_TRUE(sub_->Heard("homeassistant/binary_sensor/ralvo_kotel/input_8/config"));
    EXPECT_TRUE(sub_->Heard("homeassistant/sensor/ralvo_kotel/counter_1/config"));
    EXPECT_TRUE(sub_->Heard("homeassistant/sensor/ralvo_kotel/temperature/config"));

    // An input that changes at the module.
    m.module.SetInput(1, true);
    EXPECT_TRUE(sub_->WaitFor("t/kotel/input/1", "ON"));

    // Commands, a malformed one among them (dropped, the rest go on).
    sub_->Publish("t/kotel/output/3/set", "bogus");
    // The ON state arriving after the malformed command shows that commands are still handled.
    sub_->Publish("t/kotel/output/3/set", "ON");
    EXPECT_TRUE(sub_->WaitFor("t/kotel/output/3", "ON"));
    EXPECT_TRUE(m.module.Output(3));
    // TOGGLE flips the output that ON just set, so OFF is expected.
    sub_->Publish("t/kotel/output/3/set", "TOGGLE");
    EXPECT_TRUE(sub_->WaitFor("t/kotel/output/3", "OFF"));
    EXPECT_FALSE(m.module.Output(3));
    sub_->Publish("t/kotel/counter/1/set", "0");
    EXPECT_TRUE(sub_->WaitFor("t/kotel/counter/1", "0"));
    EXPECT_EQ(m.module.Counter(1), 0u);

    // A timed switch goes on, and back off by itself.
    sub_->Publish("t/kotel/output/5/set", R"({"state":"ON","seconds":0.5})");
    // A timed switch publishes ON first; the OFF that follows comes from the bridge without any
    // further command.
    EXPECT_TRUE(sub_->WaitFor("t/kotel/output/5", "ON"));
    EXPECT_TRUE(sub_->WaitFor("t/kotel/output/5", "OFF"));
}

TEST_F(BridgeBroker, BrokerRestartGetsTheStatesAgain) {
    TServed m;
    m.module.SetInput(4, true);
    StartBridge({QStringLiteral("m=") + ConnSpec(m.port, 49)});
    ASSERT_TRUE(sub_->WaitFor("t/m/input/4", "ON"));

    // Nothing is kept across the broker's restart: what arrives is published anew.
    sub_.reset();
    // The subscriber is destroyed first so it does not keep reconnecting while no broker runs; the
    // new broker reuses the port the bridge was started with.
    broker_.Stop();
    TBroker again(broker_.Port());
    ASSERT_TRUE(again.Start());
    sub_ = std::make_unique<TSubscriber>(again.Port());
    // The longer wait leaves time for the bridge to notice the loss and reconnect; since the new
    // broker keeps nothing, every topic it delivers was published again.
    EXPECT_TRUE(sub_->WaitFor("t/bridge/state", "online", 15000));
    EXPECT_TRUE(sub_->WaitFor("t/m/input/4", "ON"));
    EXPECT_TRUE(sub_->WaitFor("t/m/availability", "online"));
    EXPECT_TRUE(sub_->Heard("homeassistant/switch/ralvo_m/output_1/config"));
    // Commands are heard again too.
    sub_->Publish("t/m/output/1/set", "ON");
    EXPECT_TRUE(sub_->WaitFor("t/m/output/1", "ON"));
    sub_.reset();
    again.Stop();
}

TEST_F(BridgeBroker, ModuleGoneIsOfflineAndBackOnline) {
    TServed m;
    StartBridge({QStringLiteral("m=") + ConnSpec(m.port, 49)});
    ASSERT_TRUE(sub_->WaitFor("t/m/availability", "online"));
    const uint16_t port = m.port;
    // Only the server stops; the module keeps its state, and input 6 is changed while the module
    // is unreachable.
    m.server->Stop();
    EXPECT_TRUE(sub_->WaitFor("t/m/availability", "offline"));
    m.module.SetInput(6, true);
    ASSERT_TRUE(m.Serve(port));
    // The longer timeout leaves room for the bridge's reconnect attempts to the same port.
    EXPECT_TRUE(sub_->WaitFor("t/m/availability", "online", 20000));
    EXPECT_TRUE(sub_->WaitFor("t/m/input/6", "ON"));
}

TEST_F(BridgeBroker, EndingTheBridge) {
    TServed m;
    // Killed: the broker speaks the bridge's last will.
    StartBridge({QStringLiteral("m=") + ConnSpec(m.port, 49)});
    ASSERT_TRUE(sub_->WaitFor("t/bridge/state", "online"));
    // SIGKILL gives the bridge no chance to publish, so offline can only come from the last will
    // the broker holds.
    bridge_.Signal(SIGKILL);
    EXPECT_TRUE(sub_->WaitFor("t/bridge/state", "offline", 15000));

    // SIGTERM: the bridge says it itself and ends.
    bridge_.Kill();
    // The killed process is reaped by Kill before a fresh bridge is started in the same fixture.
    StartBridge({QStringLiteral("m=") + ConnSpec(m.port, 49)});
    ASSERT_TRUE(sub_->WaitFor("t/bridge/state", "online"));
    ASSERT_TRUE(sub_->WaitFor("t/m/availability", "online"));
    bridge_.Signal(SIGTERM);
    // On SIGTERM the bridge publishes offline itself and exits normally with code 0.
    EXPECT_EQ(bridge_.WaitExit(5000), 0);
    EXPECT_TRUE(sub_->WaitFor("t/bridge/state", "offline"));
}

TEST_F(BridgeBroker, TwoModulesOnOneBusShareOneConnection) {
    TSimOptions oa, ob;
    oa.address = 49;
    ob.address = 50;
    ob.typeText = QStringLiteral("RALVO RS 4/4; v0102.03.04; f97; t0");
    // Module b has no thermometer, and its info is expected to list 4 outputs.
    ob.thermometer = false;
    TSimModule a(oa), b(ob);
    a.SetInput(1, true);
    b.SetInput(2, true);
    TSimBus bus({&a, &b});
    StartBridge(
        {QStringLiteral("a=") + ConnSpec(bus.Port(), 49), QStringLiteral("b=") + ConnSpec(bus.Port(), 50)});
    EXPECT_TRUE(sub_->WaitFor("t/a/availability", "online"));
    EXPECT_TRUE(sub_->WaitFor("t/b/availability", "online"));
    EXPECT_TRUE(sub_->WaitFor("t/a/input/1", "ON"));
    EXPECT_TRUE(sub_->WaitFor("t/b/input/2", "ON"));
    EXPECT_TRUE(sub_->WaitFor("t/b/input/1", "OFF"));
    EXPECT_EQ(QJsonDocument::fromJson(sub_->WaitAny("t/b/info"))
                  .object()[QStringLiteral("outputs")]
                  .toArray()
                  .size(),
              4);
    // The bus delivers the command frame to both modules, but only b, being addressed, changes its
    // output.
    sub_->Publish("t/b/output/2/set", "ON");
    EXPECT_TRUE(sub_->WaitFor("t/b/output/2", "ON"));
    EXPECT_TRUE(b.Output(2));
    EXPECT_FALSE(a.Output(2));
    // Two module specs with the same host and port end up sharing a single TCP connection to the
    // bus.
    EXPECT_EQ(bus.Connections(), 1);
}

TEST_F(BridgeBroker, HangUpAddsAndRemovesModules) {
    TServed first, second;
    QTemporaryDir config;
    const QString firstFile = config.filePath(QStringLiteral("first.rdk"));
    ASSERT_TRUE(SaveProfile(firstFile, ConnSpec(first.port, 49), QStringLiteral("Kotelna"), {}));
    // With --config the modules come from the profile files in that directory; the topic name
    // comes from the profile name, "Kotelna" becoming kotelna.
    StartBridge({QStringLiteral("--config"), config.path()});
    ASSERT_TRUE(sub_->WaitFor("t/kotelna/availability", "online"));
    EXPECT_FALSE(sub_->WaitAny("homeassistant/switch/ralvo_kotelna/output_1/config").isEmpty());

    // A new profile, one taken away, and one that is not a profile at all.
    ASSERT_TRUE(SaveProfile(config.filePath(QStringLiteral("second.rdk")), ConnSpec(second.port, 49),
                            QStringLiteral("Čerpadla Sever"), {}));
    ASSERT_TRUE(QFile::remove(firstFile));
    QFile junk(config.filePath(QStringLiteral("junk.rdk")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("no profile here\n");
    junk.close();
    // SIGHUP makes the bridge read the directory again: the new profile is started, the removed
    // one is taken away, and the junk file does not stop the reload.
    bridge_.Signal(SIGHUP);
    EXPECT_TRUE(sub_->WaitFor("t/cerpadla_sever/availability", "online"));
    // The removed module's discovery config is cleared with an empty payload, and its availability
    // turns offline.
    EXPECT_TRUE(sub_->WaitFor("homeassistant/switch/ralvo_kotelna/output_1/config", QByteArray()));
    EXPECT_TRUE(sub_->WaitFor("t/kotelna/availability", "offline"));
    const QJsonObject sw =
        QJsonDocument::fromJson(sub_->WaitAny("homeassistant/switch/ralvo_cerpadla_sever/output_1/config"))
            .object();
    // The topic uses "cerpadla_sever", while the device name keeps the profile's original spelling
    // with diacritics and the space.
    EXPECT_EQ(sw[QStringLiteral("device")][QStringLiteral("name")].toString(),
              QStringLiteral("Čerpadla Sever"));
}

// The cases are no arguments, a broker without any module, an unknown option, and a module given
// with an ETH: spec; all of them must exit with 2.
TEST(BridgeProgram, UsageErrorsExitWithTwo) {
    for (const QStringList& args : {QStringList{}, QStringList{"--broker", "h"}, QStringList{"--nope"},
                                    QStringList{"--broker", "h", "x=ETH:MAC=00-20-4a-01-02-03"}}) {
        QProcess p;
        p.start(QStringLiteral(RALVO_BIN_DIR "/bridge/ralvo-bridge"), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
    }
    QProcess p;
    p.start(QStringLiteral(RALVO_BIN_DIR "/bridge/ralvo-bridge"), {QStringLiteral("--help")});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    // --help exits with 0 and prints usage that names the --password-file option.
    EXPECT_TRUE(p.readAllStandardOutput().contains("--password-file"));
}
