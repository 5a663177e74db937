// The bridge's words without a broker: module IDs, specifications and shared
// links, commands, discovery.
#include "u_BridgeConfig.h"
#include "u_BridgeTopics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <limits>
#include <map>

// Each case pairs a profile name with the module ID expected from it: letters are lowercased and
// lose their diacritics, the hyphen stays, and spaces, slash and dot become underscores. For "
// Sklep 3 / vstupy " the outer spaces are dropped, while the inner " / " gives three underscores,
// hence "sklep_3___vstupy".
TEST(BridgeConfig, ModuleIdsFromProfileNames) {
    const struct {
        const char* name;
        const char* id;
    } cases[] = {
        {"Kotelna", "kotelna"},
        {"Čerpadlo Ř-2", "cerpadlo_r-2"},
        {"  Sklep 3 / vstupy ", "sklep_3___vstupy"},
        {"Žluťoučký kůň", "zlutoucky_kun"},
        {"a.b", "a_b"},
    };
    for (const auto& c : cases) {
        const QString id = ModuleIdFromName(QString::fromUtf8(c.name));
        EXPECT_EQ(id, QString::fromUtf8(c.id)) << c.name;
        EXPECT_TRUE(IsModuleId(id)) << c.name;
    }
    // IsModuleId refuses the empty string and the raw profile name "Kotelna", so a profile name
    // has to go through ModuleIdFromName before it is used as an ID.
    EXPECT_FALSE(IsModuleId(QString()));
    EXPECT_FALSE(IsModuleId(QStringLiteral("Kotelna")));
}

// Module b writes the same keys as a in another order, with other capitals and with spaces around
// RAddr, but is expected to get the same link key; c differs only in its port, so it gets another
// one.
TEST(BridgeConfig, ModulesOnOneConnectionShareALink) {
    TBridgeModule a, b, c;
    QString error;
    ASSERT_TRUE(SpecToModule(QStringLiteral("CONN:provider=COM;comport=/dev/ttyUSB0;baudrate=9600;RAddr=49"),
                             a, error));
    ASSERT_TRUE(SpecToModule(
        QStringLiteral("CONN:BaudRate=9600; RAddr=50 ;provider=COM;comport=/dev/ttyUSB0"), b, error));
    ASSERT_TRUE(SpecToModule(QStringLiteral("CONN:provider=COM;comport=/dev/ttyUSB1;baudrate=9600;RAddr=3"),
                             c, error));
    EXPECT_EQ(a.address, 49);
    EXPECT_EQ(b.address, 50);
    // RAddr is moved into address and removed from the connection string, so modules on one line
    // that differ only by address get the same connection string.
    EXPECT_FALSE(a.connString.contains(QStringLiteral("RAddr"), Qt::CaseInsensitive));
    EXPECT_EQ(LinkKey(a.connString), LinkKey(b.connString));
    EXPECT_NE(LinkKey(a.connString), LinkKey(c.connString));

    TBridgeModule eth;
    // An ETH spec given by IP is expected to expand to a TCP connection on port 10001.
    ASSERT_TRUE(SpecToModule(QStringLiteral("ETH:IP=192.168.1.20"), eth, error));
    EXPECT_EQ(eth.connString, QStringLiteral("provider=TCP;host=192.168.1.20;port=10001"));
    // Refused specs: an ETH module given by MAC, an OPEN file, a bare connection string without a
    // prefix, and CONN with nothing after it.
    for (const char* bad : {"ETH:MAC=00-20-4a-01-02-03", "OPEN:/x.rdk", "provider=TCP", "CONN:"})
        EXPECT_FALSE(SpecToModule(QString::fromLatin1(bad), eth, error)) << bad;
}

// Modules come either from a positional "name=SPEC" or from --config, and --broker is required as
// well. A port of 0 and an interval of 5 are refused, a prefix with an MQTT wildcard is refused,
// and a password is accepted only through --password-file together with --user.
TEST(BridgeConfig, CommandLine) {
    const struct {
        QStringList args;
        bool ok;
    } cases[] = {
        {{"--broker", "h", "m=CONN:provider=TCP;port=1"}, true},
        {{"--broker=h:1884", "--config", "/etc/ralvo-bridge"}, true},
        {{"m=CONN:provider=TCP;port=1"}, false},                             // no broker
        {{"--broker", "h"}, false},                                          // no modules
        {{"--broker", "h:0", "--config", "d"}, false},                       // port
        {{"--broker", "h", "--config", "d", "--interval", "5"}, false},      // interval
        {{"--broker", "h", "--config", "d", "--discovery", "x"}, false},     //
        {{"--broker", "h", "--config", "d", "--prefix", "a/#"}, false},      // wildcard in topics
        {{"--broker", "h", "--config", "d", "--password", "x"}, false},      // never on the command line
        {{"--broker", "h", "--config", "d", "--password-file", "f"}, false}, // without --user
        {{"--broker", "h", "--config", "d", "--bogus"}, false},
    };
    for (const auto& c : cases) {
        TBridgeOptions o;
        QString error;
        bool help = false;
        // The joined arguments identify the failing case in the test output.
        EXPECT_EQ(ParseBridgeArgs(c.args, o, error, help), c.ok) << c.args.join(' ').toStdString();
    }
    TBridgeOptions o;
    QString error;
    bool help = false;
    // With "host:port" in one value, host and port are split apart. Interval and prefix are left
    // at their defaults, 500 ms and "ralvo".
    ASSERT_TRUE(ParseBridgeArgs({"--broker=h:1884", "--config", "d"}, o, error, help));
    EXPECT_EQ(o.host, QStringLiteral("h"));
    EXPECT_EQ(o.port, 1884);
    EXPECT_EQ(o.intervalMs, 500);
    EXPECT_EQ(o.prefix, QStringLiteral("ralvo"));
}

// Each row gives the topic, the payload, whether parsing should succeed, and on success the kind,
// output or counter number, on flag and duration in half seconds. The duration is seconds times
// two: 2.5 s gives 5 and 500 s would give 1000, which is expected to be capped at 255. A JSON
// payload without seconds is a plain Switch. Zero or string seconds, lowercase states, any counter
// value but "0", number 0, a leading zero, inputs, another prefix and a topic without /set are all
// refused.
TEST(BridgeTopics, Commands) {
    const struct {
        const char* topic;
        const char* payload;
        bool ok;
        TBridgeCommand::TKind kind;
        int number;
        bool on;
        int halves;
    } cases[] = {
        {"p/m1/output/2/set", "ON", true, TBridgeCommand::Switch, 2, true, 0},
        {"p/m1/output/2/set", "OFF", true, TBridgeCommand::Switch, 2, false, 0},
        {"p/m1/output/1/set", "TOGGLE", true, TBridgeCommand::Toggle, 1, false, 0},
        {"p/m1/output/1/set", "PULSE", true, TBridgeCommand::Pulse, 1, false, 0},
        {"p/m1/output/3/set", R"({"state":"ON","seconds":2.5})", true, TBridgeCommand::Timed, 3, true, 5},
        {"p/m1/output/3/set", R"({"state":"OFF","seconds":500})", true, TBridgeCommand::Timed, 3, false, 255},
        {"p/m1/output/3/set", R"({"state":"ON"})", true, TBridgeCommand::Switch, 3, true, 0},
        {"p/m1/counter/4/set", "0", true, TBridgeCommand::ResetCounter, 4, false, 0},
        {"p/m1/output/3/set", R"({"state":"ON","seconds":0})", false, {}, 0, false, 0},
        {"p/m1/output/3/set", R"({"state":"ON","seconds":"2"})", false, {}, 0, false, 0},
        {"p/m1/output/3/set", R"({"state":"on","seconds":2})", false, {}, 0, false, 0},
        {"p/m1/output/3/set", "on", false, {}, 0, false, 0},
        {"p/m1/output/3/set", "", false, {}, 0, false, 0},
        {"p/m1/counter/1/set", "5", false, {}, 0, false, 0},
        {"p/m1/output/0/set", "ON", false, {}, 0, false, 0},
        {"p/m1/output/01/set", "ON", false, {}, 0, false, 0},
        {"p/m1/output/x/set", "ON", false, {}, 0, false, 0},
        {"p/m1/input/1/set", "ON", false, {}, 0, false, 0},
        {"q/m1/output/1/set", "ON", false, {}, 0, false, 0},
        {"p/m1/output/1", "ON", false, {}, 0, false, 0},
    };
    for (const auto& c : cases) {
        QString id, error;
        TBridgeCommand cmd;
        const bool ok =
            ParseCommand(QStringLiteral("p"), QString::fromLatin1(c.topic), c.payload, id, cmd, error);
        EXPECT_EQ(ok, c.ok) << c.topic << " " << c.payload;
        // After a failed parse the contents of cmd are not checked, so failing rows carry
        // placeholder fields only.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(id, QStringLiteral("m1"));
        EXPECT_EQ(cmd.kind, c.kind) << c.payload;
        EXPECT_EQ(cmd.number, c.number);
        EXPECT_EQ(cmd.on, c.on) << c.payload;
        EXPECT_EQ(cmd.halfSeconds, c.halves) << c.payload;
    }
}

TEST(BridgeTopics, TemperatureText) {
    // One decimal, rounded: 21.46 gives "21.5" and -3 gives "-3.0". NaN gives an empty payload
    // instead of text.
    EXPECT_EQ(TemperaturePayload(21.46f), QByteArray("21.5"));
    EXPECT_EQ(TemperaturePayload(-3.0f), QByteArray("-3.0"));
    EXPECT_TRUE(TemperaturePayload(std::numeric_limits<float>::quiet_NaN()).isEmpty());
}

// Two inputs, one output, two counters and one thermometer give six discovery configs. Each topic
// is homeassistant/<component>/<prefix>_<id>/<point>_<n>/config with points counted from 1, so the
// second input name, "Čerpadlo", belongs to input_2.
TEST(BridgeTopics, DiscoveryNamesEveryPointOfTheModule) {
    TModuleInfo info;
    info.name = QStringLiteral("Kotelna");
    info.typeText = QStringLiteral("RALVO ETH 2/1; v0102.03.04; f97; t1");
    info.version = QStringLiteral("0102.03.04");
    info.inputNames = {QStringLiteral("Hořák"), QStringLiteral("Čerpadlo")};
    info.outputNames = {QStringLiteral("Ventil")};
    info.counters = 2;
    info.thermometer = true;
    std::map<QString, QJsonObject> byTopic;
    for (const TTopicMessage& m : DiscoveryMessages(QStringLiteral("ralvo"), QStringLiteral("kotelna"), info))
        byTopic[m.topic] = QJsonDocument::fromJson(m.payload).object();
    // byTopic is keyed by topic, so two messages with the same topic would collapse into one entry
    // and fail this count.
    ASSERT_EQ(byTopic.size(), 6u);
    const QJsonObject in2 =
        byTopic[QStringLiteral("homeassistant/binary_sensor/ralvo_kotelna/input_2/config")];
    EXPECT_EQ(in2[QStringLiteral("name")].toString(), QStringLiteral("Čerpadlo"));
    EXPECT_EQ(in2[QStringLiteral("unique_id")].toString(), QStringLiteral("ralvo_kotelna_input_2"));
    EXPECT_EQ(in2[QStringLiteral("state_topic")].toString(), QStringLiteral("ralvo/kotelna/input/2"));
    EXPECT_EQ(in2[QStringLiteral("device")][QStringLiteral("model")].toString(), info.typeText);
    EXPECT_EQ(in2[QStringLiteral("device")][QStringLiteral("sw_version")].toString(), info.version);
    // The availability list is expected to hold two entries.
    EXPECT_EQ(in2[QStringLiteral("availability")].toArray().size(), 2);
    const QJsonObject out1 = byTopic[QStringLiteral("homeassistant/switch/ralvo_kotelna/output_1/config")];
    EXPECT_EQ(out1[QStringLiteral("command_topic")].toString(), QStringLiteral("ralvo/kotelna/output/1/set"));
    const QJsonObject cnt = byTopic[QStringLiteral("homeassistant/sensor/ralvo_kotelna/counter_1/config")];
    EXPECT_EQ(cnt[QStringLiteral("state_class")].toString(), QStringLiteral("total_increasing"));
    const QJsonObject t = byTopic[QStringLiteral("homeassistant/sensor/ralvo_kotelna/temperature/config")];
    EXPECT_EQ(t[QStringLiteral("device_class")].toString(), QStringLiteral("temperature"));
    EXPECT_EQ(t[QStringLiteral("unit_of_measurement")].toString(), QStringLiteral("°C"));
}
