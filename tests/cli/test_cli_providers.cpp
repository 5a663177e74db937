// The command-line tool identifies a module and switches an output over each
// of the four providers: TCP, UDP, a serial line (pseudo-terminal) and an FTDI
// converter (our stand-in D2XX library).
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"
#include "u_SimUdpServer.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace {
// Outcome of one run of the tool. code stays -1 when the process had to be killed, so a hung tool
// fails the exit-code assertions instead of hanging the whole test.
struct CliRun {
    int code = -1;
    QString out, err;
};

// Runs the built command-line binary with the given arguments and environment, waits up to 20 s,
// and returns the exit code with both streams decoded as UTF-8.
CliRun Ralvo(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(RALVO_BIN_DIR "/cli/ralvo"), args);
    CliRun r;
    // On time-out the process is killed and reaped, and the result is returned with empty streams.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Runs the tool twice on one connection string. First, info must exit 0 and print typeLine. Then
// set 4 on must exit 0 and print exactly "4 on" and a newline. outputIsOn may be empty when the
// test has no module object to inspect; otherwise it checks that the switch reached the module.
void IdentifyAndSwitch(const QString& conn, const QProcessEnvironment& env, const std::function<bool()>& outputIsOn,
                       const QString& typeLine) {
    CliRun r = Ralvo({"--conn", conn, "info"}, env);
    // A failed ASSERT returns from this helper, so the set is never tried after a failed
    // identification.
    ASSERT_EQ(r.code, 0) << conn.toStdString() << ": " << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(typeLine)) << r.out.toStdString();
    r = Ralvo({"--conn", conn, "set", "4", "on"}, env);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("4 on\n"));
    if (outputIsOn) {
        EXPECT_TRUE(outputIsOn());
    }
}

// The port is read back from the server after Start rather than fixed in the test.
TEST(CliProviders, Tcp) {
    TSimModule sim;
    TSimTcpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    IdentifyAndSwitch(QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(server.Endpoint().port),
                      QProcessEnvironment::systemEnvironment(), [&] { return sim.Output(4); },
                      QStringLiteral("name: RALVO ETH 8/8"));
}

TEST(CliProviders, Udp) {
    TSimModule sim;
    TSimUdpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    IdentifyAndSwitch(QStringLiteral("provider=UDP;host=127.0.0.1;port=%1").arg(server.Endpoint().port),
                      QProcessEnvironment::systemEnvironment(), [&] { return sim.Output(4); },
                      QStringLiteral("name: RALVO ETH 8/8"));
}

// The module's type text is replaced so that it reports the serial variant, and the tool is
// expected to print that variant from it.
TEST(CliProviders, SerialLine) {
    TSimOptions o;
    o.typeText = QStringLiteral("RALVO RS 8/8; v0102.03.04; f97; t1");
    TSimModule sim(o);
    TSimPty pty(sim);
    ASSERT_TRUE(pty.Start());
    IdentifyAndSwitch(QStringLiteral("provider=COM;comport=%1;baudrate=115200").arg(pty.SlavePath()),
                      QProcessEnvironment::systemEnvironment(), [&] { return sim.Output(4); },
                      QStringLiteral("variant: RS"));
}

// There is no module object here. The library path and the device list reach only the child
// process through its environment, so outputIsOn is passed empty.
TEST(CliProviders, FtdiConverter) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RALVO_FTD2XX"),
               QStringLiteral(RALVO_BIN_DIR "/transports/fake_d2xx/libralvo_fake_d2xx.so"));
    // There are two entries separated by ';', and only the second carries serial RU777, which the
    // connection string selects.
    env.insert(QStringLiteral("RALVO_FAKE_D2XX_DEVICES"),
               QStringLiteral("Other adapter|X1|0403:6001;RALVO USB 8/8|RU777|0403:6015|49"));
    IdentifyAndSwitch(QStringLiteral("provider=FTD;serial_number=RU777;baudrate=115200"), env, {},
                      QStringLiteral("variant: USB"));
    // A serial number that no entry carries must make info exit with code 1 and write a message to
    // standard error.
    const CliRun missing = Ralvo({"--conn", "provider=FTD;serial_number=NOPE", "info"}, env);
    EXPECT_EQ(missing.code, 1);
    EXPECT_FALSE(missing.err.isEmpty());

    // The library variable now points at a path that does not exist. The tool must exit 1 with the
    // load message, which names ftd2xx.dll although the path given is a .so.
    env.insert(QStringLiteral("RALVO_FTD2XX"), QStringLiteral("/nonexistent/libftd2xx.so"));
    const CliRun noLibrary = Ralvo({"--conn", "provider=FTD_USB;index=0", "info"}, env);
    EXPECT_EQ(noLibrary.code, 1);
    EXPECT_TRUE(noLibrary.err.contains(QStringLiteral("Library ftd2xx.dll was not loaded."))) << noLibrary.err.toStdString();
}
} // namespace
