// The command-line tool as a program: output lines and exit codes against the
// simulated module over loopback TCP.
#include "u_SimModule.h"
#include "u_SimTcpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include "cli/cli_run.h"

namespace {


// The fixture starts a simulated module behind a loopback TCP server and builds the connection
// string from the port the server reports after Start. Every test then runs the real program
// against that server.
struct CliFixture : ::testing::Test {
    TSimModule sim;
    TSimTcpServer server{sim, TSimEndpoint{}};
    QString conn;

    void SetUp() override {
        ASSERT_TRUE(server.Start());
        conn = QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(server.Endpoint().port);
    }
    // Run puts --conn before the test's own arguments.
    Result Run(QStringList args) { return Ralvo(QStringList{"--conn", conn} + args); }
};

TEST_F(CliFixture, InfoListsTheIdentification) {
    const Result r = Run({"info"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Each identification line has to appear verbatim among the text output's lines.
    for (const char* key :
         {"type: RALVO ETH 8/8; v0102.03.04; f97; t1", "name: RALVO ETH 8/8", "version: 0102.03.04",
          "variant: ETH", "inputs: 8", "outputs: 8", "thermometers: 1", "serial: 258"})
        EXPECT_TRUE(r.lines().contains(QString::fromUtf8(key))) << key << "\n" << r.out.toStdString();

    // With --json, info prints one JSON object whose counts are numbers, not text.
    const Result j = Run({"--json", "info"});
    ASSERT_EQ(j.code, 0);
    const QJsonObject o = QJsonDocument::fromJson(j.out.toUtf8()).object();
    EXPECT_EQ(o.value("inputs").toInt(), 8);
    EXPECT_EQ(o.value("variant").toString(), QStringLiteral("ETH"));
}

// Numbers start at 1 and line i holds input i+1, so the input 2 set on the sim shows on line index
// 1 as "2 on".
TEST_F(CliFixture, ReadsAndSwitches) {
    sim.SetInput(2, true);
    Result r = Run({"inputs"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    ASSERT_EQ(r.lines().size(), 8);
    EXPECT_EQ(r.lines()[1], QStringLiteral("2 on"));
    EXPECT_EQ(r.lines()[0], QStringLiteral("1 off"));

    // 0x31 is 49, the address that the scan test finds answering. set prints the new state of the
    // output and the sim must hold it.
    r = Run({"--addr", "0x31", "set", "3", "on"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("3 on\n"));
    EXPECT_TRUE(sim.Output(3));
    r = Run({"outputs"});
    EXPECT_EQ(r.lines()[2], QStringLiteral("3 on"));
    r = Run({"--json", "outputs"});
    // With --json, outputs prints one JSON object per line, so line index 2 describes output 3.
    EXPECT_EQ(QJsonDocument::fromJson(r.lines()[2].toUtf8()).object().value("on").toBool(), true);

    r = Run({"set", "1", "on", "--time", "1"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(sim.Output(1));

    sim.SetCounter(4, 1234);
    r = Run({"counters"});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.lines().contains(QStringLiteral("4 1234")));
    // --clear prints the value read before clearing, and the sim's counter is then 0.
    r = Run({"counters", "--clear", "4"});
    EXPECT_EQ(r.out, QStringLiteral("4 1234\n"));
    EXPECT_EQ(sim.Counter(4), 0u);

    sim.SetTemperature(21.3);
    r = Run({"temp"});
    EXPECT_EQ(r.out.trimmed(), QStringLiteral("21.3"));

    r = Run({"names"});
    ASSERT_EQ(r.code, 0);
    // names is expected to print 16 lines, the first for output 1.
    EXPECT_EQ(r.lines().size(), 16);
    EXPECT_TRUE(r.lines()[0].startsWith(QStringLiteral("output 1 ")));

    // raw prints the acknowledgement code and the answer's data in hex. The command 0x99 with data
    // gets ack 2 and empty data.
    r = Run({"raw", "0x31"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out, QStringLiteral("ack 0 data 02\n"));
    r = Run({"raw", "0x99", "0102"});
    EXPECT_EQ(r.out, QStringLiteral("ack 2 data \n"));

    r = Run({"pulse", "2"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
}

// Only address 49 answers among 47..50. The 50 ms timeout keeps the silent addresses short.
TEST_F(CliFixture, ScanFindsTheAnsweringAddress) {
    const Result r = Run({"--timeout", "50", "scan", "--from", "47", "--to", "50"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("49 RALVO ETH 8/8; v0102.03.04; f97; t1\n"));
}

// The program is started directly so the sim can be changed while it runs. The 400 ms pause lets
// it learn the starting states, so the later changes are reported, and --count 2 ends it after the
// two changes.
TEST_F(CliFixture, WatchReportsChanges) {
    QProcess p;
    p.start(QStringLiteral(RALVO_BIN_DIR "/cli/ralvo"),
            {"--conn", conn, "watch", "--count", "2", "--interval", "50"});
    ASSERT_TRUE(p.waitForStarted());
    QThread::msleep(400);
    sim.SetCounter(1, 5);
    sim.SetInput(7, true);
    ASSERT_TRUE(p.waitForFinished(10000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("input 7 on"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("counter 1 5"))) << out.toStdString();
}

// watch --csv prints the change log's rows: the header first, then one row
// for each change of an input, an output, a counter or the temperature.
TEST_F(CliFixture, WatchCsvPrintsTheChangeLogRows) {
    QProcess p;
    p.start(QStringLiteral(RALVO_BIN_DIR "/cli/ralvo"),
            {"--conn", conn, "watch", "--csv", "--count", "5", "--interval", "50"});
    ASSERT_TRUE(p.waitForStarted());
    QByteArray out;
    // Reads for up to 100 × 100 ms until the header line has arrived.
    for (int i = 0; i < 100 && !out.contains('\n'); ++i)
        if (p.waitForReadyRead(100)) out += p.readAll();
    ASSERT_EQ(out, QByteArray("time,module,kind,number,name,value\n"));
    // A whole round after the header: the present states are learnt.
    const int asked = sim.RequestCount();
    // Waits for at least 12 more requests to the sim, which the test takes as one whole polling
    // round, so the changes below are compared against known states.
    for (int i = 0; i < 200 && sim.RequestCount() < asked + 12; ++i)
        QThread::msleep(10);
    sim.SetInput(7, true);
    sim.SetCounter(1, 5);
    sim.SetTemperature(30.5);
    // A separate run switches output 2, and the running watch has to report it as a change.
    ASSERT_EQ(Run({"set", "2", "on"}).code, 0);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QStringList rows = QString::fromUtf8(out + p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // The header plus five changes; --count 5 ends watch after the fifth.
    ASSERT_EQ(rows.size(), 6) << rows.join('\n').toStdString();
    rows.removeFirst();
    const QString lead = QStringLiteral(",RALVO ETH 8/8; v0102.03.04; f97; t1,");
    QStringList found;
    for (const QString& row : rows) {
        // Each row starts with a 23-character timestamp, followed by the module's type text
        // between commas.
        ASSERT_EQ(row.indexOf(lead), 23) << row.toStdString(); // 2026-03-01T14:05:09.250
        found << row.mid(23 + lead.size());
    }
    found.sort();
    // The module counts input 7's rising edge too.
    EXPECT_EQ(found.join('|'), QStringLiteral("counter,1,Tlacitko,5|counter,7,Vstup 7,1|input,7,Vstup 7,1|"
                                              "output,2,Topeni,1|temperature,1,Teploměr,30.5"));
    // --json together with --csv is a usage error, code 2.
    EXPECT_EQ(Run({"--json", "watch", "--csv"}).code, 2);
}

// Usage errors exit with 2 and failures to connect or communicate exit with 1; each case names a
// part of the expected stderr text.
TEST_F(CliFixture, FailuresAndUsage) {
    struct Case {
        QStringList args;
        int code;
        const char* errPart;
    };
    const Case cases[] = {
        {{"--conn", "provider=TCP;host=127.0.0.1", "info"}, 1, "PORT was not specified."},
        {{"--conn", "provider=xyz", "info"}, 1, "Inknown provider XYZ."},
        {{"--conn", "provider=TCP;port=1", "info"}, 1, "Nelze se připojit k zařízení."},
        {{"info"}, 2, "--conn is required"},
        {{"--conn", "x"}, 2, "no command"},
        {{"--conn", "x", "--addr", "", "info"}, 2, "invalid address"},
        // One character would be its code ("5" is 53): refused, with the way to write it.
        {{"--conn", "x", "--addr", "5", "info"}, 2, "write 05 or 0x05"},
        {{"--conn", "x", "--addr", " A ", "info"}, 2, "'A' is one character"},
        {{"--conn", "x", "--addr", "0x10000000000000031", "info"}, 2, "invalid address"},
        {{"--conn", "x", "--frobnicate", "info"}, 2, "unknown option"},
        {{"--conn", "x", "dance"}, 2, "unknown command"},
    };
    for (const auto& c : cases) {
        const Result r = Ralvo(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.errPart))) << r.err.toStdString();
    }
    const Case withModule[] = {
        {{"set", "3"}, 2, "wrong number"},
        {{"set", "99", "on"}, 2, "invalid output number"},
        {{"set", "1", "maybe"}, 2, "on or off"},
        {{"raw", "0x31", "zz"}, 2, "hexadecimal"},
        {{"scan", "--from", "1"}, 2, "write 01 or 0x01"},
    };
    for (const auto& c : withModule) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.errPart))) << r.err.toStdString();
    }
    // A silent sim makes the 100 ms timeout expire, which is a communication failure with code 1.
    sim.SetSilent(true);
    const Result r = Run({"--timeout", "100", "inputs"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.trimmed(),
              QStringLiteral("Nelze zjískat informace o Ralvu.\nZařízení neodpovídá (Timeout)."));
    sim.SetSilent(false);
    // No module answers at address 07, so this also ends with code 1.
    const Result wrongAddr = Run({"--addr", "07", "--timeout", "100", "outputs"});
    EXPECT_EQ(wrongAddr.code, 1);

    const Result help = Ralvo({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("watch [--count K] [--interval MS] [--csv]")));
}
} // namespace
