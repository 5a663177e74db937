// `ralvo eth …` as a program against a simulated Ethernet module whose
// configuration port listens on loopback (unicast only, never a broadcast).
#include "u_ARPManager.h"
#include "u_DataConvert.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "cli/cli_run.h"

namespace {

// The simulated Ethernet module gets a known telnet password, so the tests can check that it is
// masked and that writing it works.
TSimEthOptions Options() {
    TSimEthOptions o;
    o.password = "ab12";
    return o;
}

struct EthCliFixture : ::testing::Test {
    TSimModule module;
    // eth serves the configuration records of module; the fixture starts it in SetUp.
    TSimEthModule eth{module, TSimEndpoint{}, Options()};
    QString port;

    void SetUp() override {
        QString why;
        ASSERT_TRUE(eth.Start(&why)) << why.toStdString();
        // The configuration port is known only after Start, and Eth passes it on each run.
        port = QString::number(eth.ConfigEndpoint().port);
    }
    // verb, then --ip 127.0.0.1 --port <the module's>, then the rest.
    Result Eth(const QString& verb, const QStringList& rest = {}) {
        // A 1500 ms timeout is the default for every call; a case can override it through rest.
        return Ralvo(QStringList{"eth", verb, "--ip", "127.0.0.1", "--port", port, "--timeout", "1500"} +
                     rest);
    }
};

// show prints one "record.item=value" line per item and masks passwords as *** unless
// --show-secrets is given. It never prints the $header item, and every key holds exactly one dot.
TEST_F(EthCliFixture, ShowListsEveryItemWithThePasswordMasked) {
    Result r = Eth("show");
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = r.lines();
    for (const char* line : {"SetupRecord0.unit_ip=127.0.0.1", "SetupRecord0.telnet_password=***",
                             "SetupRecord5.smtp_password=***", "SetupRecord4.device_type=231"})
        EXPECT_TRUE(lines.contains(QLatin1String(line))) << line << "\n" << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QLatin1String("ab12")));
    EXPECT_FALSE(r.out.contains(QLatin1String("$header")));
    for (const QString& l : lines)
        EXPECT_TRUE(l.contains(QLatin1Char('=')) &&
                    l.section(QLatin1Char('='), 0, 0).count(QLatin1Char('.')) == 1)
            << l.toStdString();

    r = Eth("show", {"--show-secrets"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.lines().contains(QStringLiteral("SetupRecord0.telnet_password=ab12")))
        << r.out.toStdString();

    // --json goes before eth; each line is then a JSON object with item and value, and the first
    // is unit_ip.
    r = Ralvo({"--json", "eth", "show", "--ip", "127.0.0.1", "--port", port});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QJsonObject first = QJsonDocument::fromJson(r.lines().first().toUtf8()).object();
    EXPECT_EQ(first.value("item").toString(), QStringLiteral("SetupRecord0.unit_ip"));
    EXPECT_EQ(first.value("value").toString(), QStringLiteral("127.0.0.1"));
}

TEST_F(EthCliFixture, SetWritesAndPrintsTheItemsReadBack) {
    // set prints the items read back after writing, with the password masked, and the sim's
    // records must hold the new values.
    Result r = Eth("set", {"SetupRecord5.device_name=Sklad 3", "SetupRecord2.web_port=8080",
                           "SetupRecord0.telnet_password=xy"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.lines(), (QStringList{"SetupRecord5.device_name=Sklad 3", "SetupRecord2.web_port=8080",
                                      "SetupRecord0.telnet_password=***"}));
    EXPECT_EQ(eth.Records().Password(), QByteArray("xy"));
    EXPECT_TRUE(eth.Records().Record(5).contains("Sklad 3"));

    r = Eth("show");
    EXPECT_TRUE(r.lines().contains(QStringLiteral("SetupRecord2.web_port=8080"))) << r.out.toStdString();
    // The records not named keep what the module held.
    EXPECT_TRUE(r.lines().contains(QStringLiteral("SetupRecord0.unit_ip=127.0.0.1")));
}

// Every case must exit with 2, name the offending item or argument on the "ralvo:" line and print
// nothing to stdout. Record 5 must stay unchanged, even in the case where a valid device_name
// comes before an invalid unit_port, so one bad item stops the whole write. Ports 0 and 70000 are
// out of range, and an 18-character name is too long.
TEST_F(EthCliFixture, UsageErrorsNameTheirCauseAndWriteNothing) {
    const QByteArray before = eth.Records().Record(5);
    struct Case {
        QString verb;
        QStringList rest;
        const char* named;
    } cases[] = {
        {"set", {"SetupRecord5.no_such=1"}, "SetupRecord5.no_such"},
        {"set", {"NoRecord.device_name=x"}, "NoRecord.device_name"},
        {"set", {"searching_record.unit_mac=02:00:00:00:00:01"}, "searching_record.unit_mac"},
        {"set", {"SetupRecord5.device_name=x", "SetupRecord0.unit_port=abc"}, "SetupRecord0.unit_port"},
        {"set", {"SetupRecord0.unit_port=0"}, "SetupRecord0.unit_port"},
        {"set", {"SetupRecord0.unit_port=70000"}, "SetupRecord0.unit_port"},
        {"set", {"SetupRecord0.remote_ip=10.0.0"}, "SetupRecord0.remote_ip"},
        {"set", {"SetupRecord5.device_name=123456789012345678"}, "SetupRecord5.device_name"},
        {"set", {"SetupRecord0.mode=FTP"}, "SetupRecord0.mode"},
        {"set", {"SetupRecord4.device_type=1"}, "SetupRecord4.device_type"},
        {"set", {"SetupRecord0.$header=000000c0"}, "SetupRecord0.$header"},
        {"set", {"device_name"}, "device_name"},
        {"set", {}, "record.item=value"},
        {"show", {"--frob", "1"}, "--frob"},
        {"show", {"extra"}, "extra"},
        {"search", {"--mac", "02:52:4c:00:00"}, "02:52:4c:00:00"},
        {"set-ip", {"--mac", "02:52:4c:00:00:01", "--mask", "255.0.255.0"}, "--mask"},
        {"set-ip", {}, "--mac"},
        {"frob", {}, "frob"},
    };
    for (const Case& c : cases) {
        const Result r = Eth(c.verb, c.rest);
        EXPECT_EQ(r.code, 2) << c.named << "\n" << r.err.toStdString();
        // The message is the "ralvo:" line; the usage text follows.
        const QStringList err = r.err.split(QLatin1Char('\n')).filter(QRegularExpression("^ralvo: "));
        EXPECT_TRUE(!err.isEmpty() && err.first().contains(QLatin1String(c.named))) << c.named << "\n"
                                                                                    << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << c.named;
    }
    EXPECT_EQ(eth.Records().Record(5), before);

    // eth show without --ip, eth without a verb, and an address with an octet above 255 are usage
    // errors.
    for (const QStringList& args :
         {QStringList{"eth", "show"}, QStringList{"eth"}, QStringList{"eth", "show", "--ip", "1.2.3.400"}}) {
        const Result r = Ralvo(args);
        EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
    }
    // A bad password is not echoed; a long one is refused as the record model refuses it.
    const Result r = Eth("set", {"SetupRecord0.telnet_password=toolong"});
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(r.err.contains(QLatin1String("toolong"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8("Text pole „telnet_password“ může mít nejvýše 4 znaky.")))
        << r.err.toStdString();
}

// search prints the MAC, the IP, the firmware text and the serial on one line, or one JSON object
// with --json.
TEST_F(EthCliFixture, SearchAtAnAddress) {
    Result r = Eth("search");
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QString mac = MACToText(eth.Records().MAC());
    EXPECT_EQ(r.out, QStringLiteral("%1 127.0.0.1 RALVO-ETH 01.02 258\n").arg(mac));

    r = Eth("search", {"--json"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(o.value("mac").toString(), mac);
    EXPECT_EQ(o.value("serial").toInt(), 258);
    EXPECT_EQ(o.value("firmware").toString(), QStringLiteral("RALVO-ETH 01.02"));

    // --mac with --ip asks that address and checks the answer's MAC.
    r = Eth("search", {"--mac", "02:52:4c:00:00:09", "--timeout", "300"});
    // The module answers but its MAC differs, so the search fails with 1.
    EXPECT_EQ(r.code, 1);
    // Once stopped, the module does not answer, and the error has to name the address that was
    // asked.
    eth.Stop();
    r = Eth("search", {"--timeout", "300"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("127.0.0.1"))) << r.err.toStdString();
    r = Eth("show", {"--timeout", "300"});
    EXPECT_EQ(r.code, 1);
}

// Without --yes the tool must refuse, mention --yes and the address, and print nothing to stdout.
TEST(EthCli, SetIPQuestionsAreRefusedWithoutYes) {
    // An address outside every local network makes the first question come
    // before any search, so nothing leaves this host.
    const QString foreign = QStringLiteral("203.0.113.7");
    if (GetARPManager().IsLocalSubnet(TextToIPAddr(foreign))) GTEST_SKIP() << "203.0.113.0/24 is local here";
    const Result r =
        Ralvo({"eth", "set-ip", "--mac", "02:52:4c:00:00:01", "--ip", foreign, "--bind", "127.0.0.1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("--yes"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(foreign)) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
}
} // namespace
